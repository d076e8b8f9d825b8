/*
 * Locks the screen through D-Bus, trying logind first and the ScreenSaver service second. lock()
 * asks logind for this process's session and then calls Lock on it; if either step fails,
 * screenSaverLock takes over. The calls are asynchronous and chained through their reply handlers,
 * which pass the Done callback along until one step settles the result.
 */
#include "platform/screen_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <memory>
#include <unistd.h>

#include "base/queue_check.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/logind_session.h"
#include "protocol/host_log.h"

namespace {

constexpr int kCallTimeoutMs = 3000;

using ReplyHandler = std::function<void(const QDBusMessage&)>;

void call(QDBusConnection bus, const QDBusMessage& msg, ReplyHandler handler) {
  // Without a bus the handler runs at once, before call() returns, with a made-up error reply.
  // Callers thus handle a missing bus and a failed call in the same way.
  if (!bus.isConnected()) {
    handler(QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                      QStringLiteral("bus not connected")));
    return;
  }
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(msg, kCallTimeoutMs));
  // The watcher deletes itself after the handler, and through deleteLater because its own signal
  // is still being delivered.
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [w, handler = std::move(handler)] {
    handler(w->reply());
    w->deleteLater();
  });
}

bool failed(const QDBusMessage& reply) { return reply.type() != QDBusMessage::ReplyMessage; }

QString why(const QDBusMessage& reply) { return reply.errorName() + QStringLiteral(": ") + reply.errorMessage(); }

void screenSaverLock(platform::ScreenLock::Done done) {
  const QDBusMessage msg = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
      QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Lock"));
  call(QDBusConnection::sessionBus(), msg, [done](const QDBusMessage& reply) {
    if (failed(reply)) {
      HostLog::write(QStringLiteral("screen lock: org.freedesktop.ScreenSaver.Lock failed (%1)").arg(why(reply)));
      HostLog::write(QStringLiteral("screen lock failed: no lock method worked"));
      // Nothing is left to try after this, so it is the one place that reports false.
      if (done) done(false);
      return;
    }
    if (done) done(true);
  });
}

void logindLock(platform::ScreenLock::Done done) {
  const QString login1 = platform::logind::kService;
  call(QDBusConnection::systemBus(), platform::logind::ownSessionLookup(), [done, login1](const QDBusMessage& reply) {
    // A failed call, a reply without arguments and an argument that is no object path all end as
    // an empty path, which leads to the fallback.
    const QString path = failed(reply) || reply.arguments().isEmpty()
                             ? QString()
                             : reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (path.isEmpty()) {
      HostLog::write(QStringLiteral("screen lock: logind has no session for this process (%1)").arg(why(reply)));
      screenSaverLock(done);
      return;
    }
    const QDBusMessage lock = QDBusMessage::createMethodCall(
        login1, path, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"));
    call(QDBusConnection::systemBus(), lock, [done](const QDBusMessage& r) {
      if (failed(r)) {
        HostLog::write(QStringLiteral("screen lock: logind Session.Lock failed (%1)").arg(why(r)));
        screenSaverLock(done);
        return;
      }
      // True means that logind answered the call without an error; the lock itself is not checked.
      if (done) done(true);
    });
  });
}

class LogindScreenLock : public platform::ScreenLock {
 public:
  void lock(Done done) override {
    QUILLORA_ON_MAIN();
    logindLock(std::move(done));
  }
};

}  // namespace

std::unique_ptr<platform::ScreenLock> platform::makeScreenLock() { return std::make_unique<LogindScreenLock>(); }
