#include "platform/linux/portal_remote_desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "protocol/host_log.h"

namespace platform::portal {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// SelectDevices "types": the keyboard and the pointer.
constexpr uint kKeyboard = 1, kPointer = 2;
// Response codes: 0 success, 1 the user cancelled, 2 anything else.
constexpr uint kCancelled = 1;
// Shift_L: tapped alone it types nothing and triggers nothing.
constexpr uint32_t kWarmUpKeysym = 0xffe1;

}  // namespace

QString requestPath(const QString& uniqueName, const QString& token) {
  QString sender = uniqueName.startsWith(QLatin1Char(':')) ? uniqueName.mid(1) : uniqueName;
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + token;
}

RemoteDesktop& RemoteDesktop::shared() {
  static RemoteDesktop* one = new RemoteDesktop(QCoreApplication::instance());
  return *one;
}

RemoteDesktop::RemoteDesktop(QObject* parent) : QObject(parent) {
  warmUp_.setSingleShot(true);
  warmUp_.setInterval(kWarmUpMs);
  connect(&warmUp_, &QTimer::timeout, this, &RemoteDesktop::flushQueued);
}

void RemoteDesktop::subscribe(std::function<void()> onChange) { subscribers_.push_back(std::move(onChange)); }

void RemoteDesktop::start() {
  if (state_ == State::asking || state_ == State::started) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    HostLog::write(QStringLiteral("input control: no session bus — the desktop portal cannot be asked"));
    return finish(State::failed);
  }
  setState(State::asking);
  HostLog::write(QStringLiteral("input control: asking the desktop for keyboard and pointer (its \"Remote desktop\" dialog)"));
  const QString sessionToken = QStringLiteral("quillora_s%1").arg(++tokenCounter_);
  call(Step::createSession, QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), sessionToken}});
}

void RemoteDesktop::call(Step step, const QString& method, QList<QVariant> args, QVariantMap options) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString token = QStringLiteral("quillora_r%1").arg(++tokenCounter_);
  options.insert(QStringLiteral("handle_token"), token);
  args.push_back(options);
  step_ = step;
  listenForResponse(requestPath(bus.baseService(), token));

  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
  m.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, -1), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, step](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (step_ != step) return;
    if (reply.isError()) return callFailed(method + QStringLiteral(": ") + reply.error().message());
    // Portals older than the handle-token scheme answer on a path of their own choosing.
    const QString path = reply.value().path();
    if (path != responsePath_) listenForResponse(path);
  });
}

void RemoteDesktop::listenForResponse(const QString& path) {
  stopListening();
  responsePath_ = path;
  QDBusConnection::sessionBus().connect(kService, path, kRequest, QStringLiteral("Response"), this,
                                        SLOT(onResponse(uint, QVariantMap)));
}

void RemoteDesktop::stopListening() {
  if (responsePath_.isEmpty()) return;
  QDBusConnection::sessionBus().disconnect(kService, responsePath_, kRequest, QStringLiteral("Response"), this,
                                           SLOT(onResponse(uint, QVariantMap)));
  responsePath_.clear();
}

void RemoteDesktop::onResponse(uint code, const QVariantMap& results) {
  const Step step = step_;
  stopListening();
  step_ = Step::none;
  if (code == kCancelled) {
    HostLog::write(QStringLiteral("input control: the desktop's \"Remote desktop\" dialog was refused — input is off"));
    return finish(State::refused);
  }
  if (code != 0) {
    HostLog::write(QStringLiteral("input control: the desktop portal ended the request (code %1) — input is off").arg(code));
    return finish(State::refused);
  }
  switch (step) {
    case Step::createSession: {
      session_ = results.value(QStringLiteral("session_handle")).toString();
      if (session_.isEmpty()) return callFailed(QStringLiteral("CreateSession gave no session"));
      QDBusConnection::sessionBus().connect(kService, session_, kSession, QStringLiteral("Closed"), this,
                                            SLOT(onClosed()));
      call(Step::selectDevices, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_))},
           {{QStringLiteral("types"), QVariant::fromValue(kKeyboard | kPointer)}});
      return;
    }
    case Step::selectDevices:
      call(Step::startSession, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(session_)), QString()},
           {});
      return;
    case Step::startSession: {
      const uint devices = results.value(QStringLiteral("devices")).toUInt();
      if ((devices & (kKeyboard | kPointer)) != (kKeyboard | kPointer)) {
        HostLog::write(QStringLiteral("input control: the desktop allowed no keyboard and pointer — input is off"));
        return finish(State::refused);
      }
      HostLog::write(QStringLiteral("input control: the desktop allowed keyboard and pointer"));
      ++generation_;
      // The first events of the seat's new pointer and keyboard are lost: a zero move and a Shift tap (which
      // does nothing where it does arrive) go first, and what the phone sends meanwhile waits a little.
      queued_.clear();
      warmUp_.start();
      const QVariant session = QVariant::fromValue(QDBusObjectPath(session_));
      QDBusMessage move = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop,
                                                         QStringLiteral("NotifyPointerMotion"));
      move.setArguments({session, QVariantMap(), 0.0, 0.0});
      QDBusConnection::sessionBus().send(move);
      for (uint state : {1u, 0u}) {
        QDBusMessage key = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
        key.setArguments({session, QVariantMap(), int32_t(kWarmUpKeysym), state});
        QDBusConnection::sessionBus().send(key);
      }
      return setState(State::started);
    }
    case Step::none:
      return;
  }
}

void RemoteDesktop::onClosed() {
  if (state_ != State::started && state_ != State::asking) return;
  const bool wasStarted = state_ == State::started;
  HostLog::write(wasStarted ? QStringLiteral("input control: the desktop ended the remote-desktop session — input is off")
                            : QStringLiteral("input control: the desktop closed the session before it started — input is off"));
  stopListening();
  step_ = Step::none;
  finish(wasStarted ? State::closed : State::refused);
}

void RemoteDesktop::callFailed(const QString& what) {
  HostLog::write(QStringLiteral("input control: the desktop portal failed (") + what + QStringLiteral(") — input is off"));
  stopListening();
  step_ = Step::none;
  finish(State::failed);
}

void RemoteDesktop::finish(State s) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!session_.isEmpty()) {
    bus.disconnect(kService, session_, kSession, QStringLiteral("Closed"), this, SLOT(onClosed()));
    // A session that was set up but not started (or already closed) is let go on our side too.
    QDBusMessage m = QDBusMessage::createMethodCall(kService, session_, kSession, QStringLiteral("Close"));
    bus.send(m);
    session_.clear();
  }
  warmUp_.stop();
  queued_.clear();
  setState(s);
}

void RemoteDesktop::setState(State s) {
  if (state_ == s) return;
  state_ = s;
  // A subscriber may subscribe in turn; walk a copy.
  const auto subscribers = subscribers_;
  for (const auto& f : subscribers) f();
}

void RemoteDesktop::notify(const QString& method, QList<QVariant> args) {
  if (state_ != State::started) return;
  args.prepend(QVariantMap());
  args.prepend(QVariant::fromValue(QDBusObjectPath(session_)));
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
  m.setArguments(args);
  if (warmUp_.isActive()) {
    queued_.push_back(std::move(m));
    return;
  }
  // No reply is awaited: the messages of one connection arrive in order, and waiting would add a round trip
  // to every key.
  QDBusConnection::sessionBus().send(m);
}

void RemoteDesktop::flushQueued() {
  auto queued = std::move(queued_);
  queued_.clear();
  QDBusConnection bus = QDBusConnection::sessionBus();
  for (const auto& m : queued) bus.send(m);
}

void RemoteDesktop::keysym(uint32_t keysym, bool down) {
  notify(QStringLiteral("NotifyKeyboardKeysym"), {int32_t(keysym), uint(down ? 1 : 0)});
}

void RemoteDesktop::pointerMotion(double dx, double dy) {
  notify(QStringLiteral("NotifyPointerMotion"), {dx, dy});
}

void RemoteDesktop::pointerButton(int32_t evdevButton, bool down) {
  notify(QStringLiteral("NotifyPointerButton"), {evdevButton, uint(down ? 1 : 0)});
}

void RemoteDesktop::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
  notify(QStringLiteral("NotifyPointerAxisDiscrete"), {uint(axis), steps});
}

}  // namespace platform::portal
