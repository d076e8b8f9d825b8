// The tray watch on the session bus and the X server, both on the main thread: the bus through Qt's
// service watcher, the X side through XFixes selection-owner events read from a connection of the watch's
// own whenever its socket is readable.
// Qt headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "platform/tray_watch.h"
#include "platform/linux/linux_backends.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <memory>

#include <X11/extensions/Xfixes.h>

#include "platform/linux/x11_connection.h"
#include "protocol/host_log.h"

namespace platform {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

class LinuxTrayWatch final : public QObject, public TrayWatch {
  Q_OBJECT

 public:
  explicit LinuxTrayWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
    watchBus();
    watchX();
    reported_ = available();
  }
  ~LinuxTrayWatch() override { notifier_.reset(); }

  bool available() const override { return statusNotifier_ || xembed_; }

 private:
  // A watcher without a host cannot show an item: Qt then uses XEmbed, so only a registered host counts.
  void watchBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto* services = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(services, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
              if (owner.isEmpty()) {
                setStatusNotifier(false);
              } else {
                askHostRegistered();
              }
            });
    bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(hostRegistered()));
    // The answer at start is waited for, so a host started with its panel never flashes the fallback window.
    if (bus.interface() && bus.interface()->isServiceRegistered(kWatcher)) {
      const QDBusMessage reply = bus.call(hostRegisteredQuery(), QDBus::Block, 1000);
      statusNotifier_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                        reply.arguments().first().value<QDBusVariant>().variant().toBool();
    }
  }

  static QDBusMessage hostRegisteredQuery() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
  }

  void askHostRegistered() {
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(hostRegisteredQuery()), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
      w->deleteLater();
      QDBusPendingReply<QDBusVariant> reply = *w;
      setStatusNotifier(!reply.isError() && reply.value().variant().toBool());
    });
  }

  void watchX() {
    x_ = std::make_unique<x11::Connection>();
    if (!x_->ok()) {
      x_.reset();
      return;
    }
    ::Display* dpy = x_->get();
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(dpy, &eventBase, &errorBase)) {
      x_.reset();
      return;
    }
    fixesEvent_ = eventBase + XFixesSelectionNotify;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(dpy));
    selection_ = XInternAtom(dpy, name.constData(), False);
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), selection_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    xembed_ = XGetSelectionOwner(dpy, selection_) != 0;
    XFlush(dpy);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readX(); });
  }

  void readX() {
    ::Display* dpy = x_->get();
    bool owner = xembed_;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == fixesEvent_) owner = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).owner != 0;
    }
    if (!x_->ok()) {
      // The X server went away; nothing more will come from it.
      notifier_.reset();
      owner = false;
    }
    if (owner != xembed_) {
      xembed_ = owner;
      report();
    }
  }

  void setStatusNotifier(bool on) {
    if (on == statusNotifier_) return;
    statusNotifier_ = on;
    report();
  }

  void report() {
    const bool now = available();
    if (now == reported_) return;
    reported_ = now;
    HostLog::write(now ? QStringLiteral("tray: a tray is there (%1)").arg(statusNotifier_ ? "StatusNotifier" : "XEmbed")
                       : QStringLiteral("tray: the tray went away"));
    if (changed_) changed_(now);
  }

 private slots:
  void hostRegistered() { setStatusNotifier(true); }

 private:
  std::function<void(bool)> changed_;
  std::unique_ptr<x11::Connection> x_;
  std::unique_ptr<QSocketNotifier> notifier_;
  int fixesEvent_ = 0;
  Atom selection_ = 0;
  bool statusNotifier_ = false;
  bool xembed_ = false;
  bool reported_ = false;
};

}  // namespace

std::unique_ptr<TrayWatch> watchTray(std::function<void(bool)> changed) {
  return std::make_unique<LinuxTrayWatch>(std::move(changed));
}

}  // namespace platform

#include "tray_watch.moc"
