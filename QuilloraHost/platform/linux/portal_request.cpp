/*
 * Sends a portal call and hands its outcome to one of two callbacks. call() listens on the
 * predicted path first and sends the method afterwards; an error reply goes to refused_, while a
 * good one just confirms or corrects the path. onResponse() later delivers the signal to
 * answered_. Both ways out pass through drop(), which moves the serial on and clears the
 * callbacks, so whatever arrives second finds nothing to run.
 */
#include "platform/linux/portal_request.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <atomic>

namespace platform::portal {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// Handle tokens are unique per connection: one counter for every Request of the process.
std::atomic<uint32_t> g_tokens{0};

}  // namespace

QString requestPath(const QString& uniqueName, const QString& token) {
  QString sender = uniqueName.startsWith(QLatin1Char(':')) ? uniqueName.mid(1) : uniqueName;
  // An element of a D-Bus object path may hold letters, digits and underscores, but no dots.
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + token;
}

Request::Request(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

Request::~Request() { stopListening(); }

void Request::call(const QString& interface, const QString& method, QList<QVariant> args, QVariantMap options,
                   Answered answered, Refused refused) {
  drop();
  answered_ = std::move(answered);
  refused_ = std::move(refused);
  const uint64_t serial = ++serial_;
  const QString token = QStringLiteral("quillora_r%1").arg(++g_tokens);
  options.insert(QStringLiteral("handle_token"), token);
  args.push_back(options);
  listen(requestPath(bus_.baseService(), token));

  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, interface, method);
  m.setArguments(args);
  // The -1 takes the default D-Bus timeout, which covers the method's own reply and not the user's
  // time over a dialog.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, -1), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (serial != serial_ || !refused_) return;  // dropped, or answered already
    if (reply.isError()) {
      // Moved out first because drop() clears the member. The callback runs last, so it may start
      // a new call() on this object.
      const Refused refused = std::move(refused_);
      drop();
      return refused(reply.error());
    }
    if (const QString path = reply.value().path(); path != path_) listen(path);
  });
}

void Request::drop() {
  ++serial_;
  stopListening();
  answered_ = nullptr;
  refused_ = nullptr;
}

void Request::listen(const QString& path) {
  stopListening();
  path_ = path;
  // connect() is not const and bus_ is, so a copy is used; copies share the same underlying
  // connection.
  QDBusConnection(bus_).connect(kService, path, kRequest, QStringLiteral("Response"), this,
                                SLOT(onResponse(uint, QVariantMap)));
}

void Request::stopListening() {
  if (path_.isEmpty()) return;
  QDBusConnection(bus_).disconnect(kService, path_, kRequest, QStringLiteral("Response"), this,
                                   SLOT(onResponse(uint, QVariantMap)));
  path_.clear();
}

void Request::onResponse(uint code, const QVariantMap& results) {
  const Answered answered = std::move(answered_);
  drop();
  if (answered) answered(code, results);
}

}  // namespace platform::portal
