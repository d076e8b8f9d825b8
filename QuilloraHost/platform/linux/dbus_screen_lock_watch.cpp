// The screen lock as logind and the screensaver tell it. logind signals Lock and Unlock on this process's
// session object (found through XDG_SESSION_ID, else through our pid); the screensaver signals
// ActiveChanged on the session bus. Subscribing sends no blocking call: the session lookup is asynchronous
// and a missing service only means that source stays silent.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <unistd.h>

#include "platform/linux/logind_session.h"
#include "platform/screen_lock_watch.h"
#include "platform/linux/linux_backends.h"

namespace platform {

namespace {

constexpr int kCallTimeoutMs = 3000;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kSessionIface = QStringLiteral("org.freedesktop.login1.Session");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

class DbusScreenLockWatch final : public QObject, public ScreenLockWatch {
  Q_OBJECT
 public:
  explicit DbusScreenLockWatch(std::function<void(bool)> onChange) : onChange_(std::move(onChange)) {
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected())
      session.connect(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                      SLOT(onActiveChanged(bool)));
    findSession();
  }
  ~DbusScreenLockWatch() override {
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected())
      session.disconnect(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                         SLOT(onActiveChanged(bool)));
    if (!sessionPath_.isEmpty()) {
      QDBusConnection system = QDBusConnection::systemBus();
      system.disconnect(kLogin1, sessionPath_, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock()));
      system.disconnect(kLogin1, sessionPath_, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    }
  }

 private Q_SLOTS:
  void onActiveChanged(bool active) { onChange_(active); }
  void onLock() { onChange_(true); }
  void onUnlock() { onChange_(false); }

 private:
  void findSession() {
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) return;
    const QDBusMessage find = logind::ownSessionLookup();
    // The watcher is our child: destroying the watch drops a lookup still under way.
    auto* w = new QDBusPendingCallWatcher(system.asyncCall(find, kCallTimeoutMs), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, w] {
      w->deleteLater();
      const QDBusMessage reply = w->reply();
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
      const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
      if (path.isEmpty()) return;
      QDBusConnection bus = QDBusConnection::systemBus();
      if (bus.connect(kLogin1, path, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock())) &&
          bus.connect(kLogin1, path, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock())))
        sessionPath_ = path;
    });
  }

  std::function<void(bool)> onChange_;
  QString sessionPath_;
};

}  // namespace

std::unique_ptr<ScreenLockWatch> watchScreenLock(std::function<void(bool locked)> onChange) {
  return std::make_unique<DbusScreenLockWatch>(std::move(onChange));
}

}  // namespace platform

#include "dbus_screen_lock_watch.moc"
