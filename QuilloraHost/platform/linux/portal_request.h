#pragma once
// One call of a desktop portal method that answers through a Request object (org.freedesktop.portal.Request):
// the method's reply names the Request, whose Response signal later carries the outcome (the user may take
// minutes over a dialog meanwhile). The Response is subscribed before the call, on the path the handle token
// predicts, so an answer that comes before the call's own reply is not missed; a portal older than the
// handle-token scheme answers on a path of its own choosing, which is subscribed when the reply names it.
// Any portal interface that works this way (RemoteDesktop, ScreenCast) uses it. Main thread only.
#include <QDBusConnection>
#include <QDBusError>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>

namespace platform::portal {

// The Request object a call with this handle token answers on, for the connection whose unique name is
// `uniqueName` (":1.42" -> ".../request/1_42/<token>").
QString requestPath(const QString& uniqueName, const QString& token);

class Request : public QObject {
  Q_OBJECT
 public:
  // code: 0 success, 1 the user cancelled, 2 anything else.
  using Answered = std::function<void(uint code, const QVariantMap& results)>;
  // The call itself failed (a D-Bus error in its reply): no Response follows.
  using Refused = std::function<void(const QDBusError& error)>;

  explicit Request(QDBusConnection bus, QObject* parent = nullptr);
  ~Request() override;

  // Calls interface.method(args..., options) on the portal, options given a fresh handle_token. One call at a
  // time: a new one drops what the previous one would still have said. Exactly one callback runs, unless
  // the call is dropped first.
  void call(const QString& interface, const QString& method, QList<QVariant> args, QVariantMap options,
            Answered answered, Refused refused);
  // Nothing the call in flight says reaches its callbacks any more.
  void drop();

 private slots:
  void onResponse(uint code, const QVariantMap& results);

 private:
  void listen(const QString& path);
  void stopListening();

  const QDBusConnection bus_;
  uint64_t serial_ = 0;  // counts the calls, so that a dropped call's reply is known
  QString path_;         // the Response listened for
  Answered answered_;
  Refused refused_;
};

}  // namespace platform::portal
