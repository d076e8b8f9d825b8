// The display kept awake over D-Bus: logind's idle inhibitor (a descriptor that holds the inhibition until
// it is closed) and the screensaver's Inhibit cookie. Both calls are asynchronous; a reply that arrives
// after the hold was released is undone at once, so a short cast never leaves an inhibition behind.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <functional>
#include <memory>
#include <optional>

#include "platform/keep_awake.h"
#include "platform/linux/linux_backends.h"
#include "base/queue_check.h"
#include "protocol/host_log.h"

namespace platform {

namespace {

constexpr int kCallTimeoutMs = 3000;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");

QString why(const QDBusMessage& reply) { return reply.errorName() + QStringLiteral(": ") + reply.errorMessage(); }

// One hold: wanted or not, asked for or not, and what the facility gave.
struct Hold {
  // wanted is what the caller needs now, pending that a request is on its way. They are separate
  // because a release can come before the answer does.
  bool wanted = false;
  bool pending = false;
  bool failureLogged = false;
};

// The idle and screensaver holds are independent: each has at most one request under way and
// decides on the reply, by wanted, whether to keep the result. A failure is logged and the hold
// goes without; the caller isn't told.
class DbusKeepAwake final : public KeepAwake {
 public:
  DbusKeepAwake() : alive_(std::make_shared<char>(0)) {}
  // Gives back what is held now. Replies that arrive after destruction find alive_ expired and
  // touch nothing here.
  ~DbusKeepAwake() override {
    releaseIdle();
    releaseScreenSaver();
  }

  void holdIdle() override {
    QUILLORA_ON_MAIN();
    // Set before the early return: after hold, release, hold in quick succession the one pending
    // request is answered with wanted true again, and its descriptor is kept.
    idle_.wanted = true;
    if (idleFd_.isValid() || idle_.pending) return;
    QDBusMessage msg =
        QDBusMessage::createMethodCall(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    msg << QStringLiteral("idle") << QStringLiteral("Quillora Host") << QStringLiteral("Quillora cast")
        << QStringLiteral("block");
    call(
        QDBusConnection::systemBus(), msg, idle_,
        [this](const QDBusMessage& reply) {
          const QDBusUnixFileDescriptor fd = reply.arguments().isEmpty()
                                                 ? QDBusUnixFileDescriptor()
                                                 : reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
          if (!fd.isValid()) {
            failed(idle_, QStringLiteral("logind idle inhibitor"), QStringLiteral("no descriptor in the reply"));
            return;
          }
          // Released meanwhile: dropping the descriptor ends the inhibition.
          if (idle_.wanted) idleFd_ = fd;
        },
        QStringLiteral("logind idle inhibitor"));
  }

  void releaseIdle() override {
    QUILLORA_ON_MAIN();
    idle_.wanted = false;
    // Overwriting the descriptor drops our copy; logind ends the inhibition when the last copy is
    // closed.
    idleFd_ = QDBusUnixFileDescriptor();
  }

  void holdScreenSaver() override {
    QUILLORA_ON_MAIN();
    saver_.wanted = true;
    if (cookie_ || saver_.pending) return;
    QDBusMessage msg = QDBusMessage::createMethodCall(kScreenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                      kScreenSaver, QStringLiteral("Inhibit"));
    msg << QStringLiteral("Quillora Host") << QStringLiteral("Quillora cast");
    call(
        QDBusConnection::sessionBus(), msg, saver_,
        [this](const QDBusMessage& reply) {
          bool ok = false;
          // A cookie of 0 is accepted as long as the argument converts, which is why ok decides
          // and cookie_ is an optional; an empty reply leaves ok false.
          const uint cookie = reply.arguments().isEmpty() ? 0 : reply.arguments().constFirst().toUInt(&ok);
          if (!ok) {
            failed(saver_, QStringLiteral("screensaver inhibit"), QStringLiteral("no cookie in the reply"));
            return;
          }
          // Stored even when no longer wanted, because releaseScreenSaver needs the cookie to send
          // UnInhibit.
          cookie_ = cookie;
          if (!saver_.wanted) releaseScreenSaver();
        },
        QStringLiteral("screensaver inhibit"));
  }

  void releaseScreenSaver() override {
    QUILLORA_ON_MAIN();
    saver_.wanted = false;
    // Without a cookie there is nothing to undo yet; a pending reply will see wanted false and
    // come back here.
    if (!cookie_) return;
    QDBusMessage msg = QDBusMessage::createMethodCall(kScreenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                      kScreenSaver, QStringLiteral("UnInhibit"));
    msg << *cookie_;
    // Forgotten without waiting for an answer, so a second release sends nothing and a new hold
    // asks for a fresh cookie.
    cookie_.reset();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) bus.asyncCall(msg, kCallTimeoutMs);  // nothing to do about a failure
  }

 private:
  // Sends msg and passes only a successful reply to onReply; a missing bus, an error or the 3 s
  // timeout goes to failed(). hold must be a member of this object, as the reply handler keeps a
  // reference to it.
  void call(QDBusConnection bus, const QDBusMessage& msg, Hold& hold, std::function<void(const QDBusMessage&)> onReply,
            const QString& what) {
    if (!bus.isConnected()) {
      failed(hold, what, QStringLiteral("bus not connected"));
      return;
    }
    hold.pending = true;
    // The watcher has no parent, so it can outlive this object and deletes itself after the reply.
    // The weak pointer is tested before hold or this is touched, since both may be gone.
    auto* w = new QDBusPendingCallWatcher(bus.asyncCall(msg, kCallTimeoutMs));
    QObject::connect(w, &QDBusPendingCallWatcher::finished, w,
                     [w, alive = std::weak_ptr<char>(alive_), &hold, what, onReply = std::move(onReply)] {
                       w->deleteLater();
                       if (alive.expired()) return;  // a late descriptor closes with the reply
                       hold.pending = false;
                       const QDBusMessage reply = w->reply();
                       if (reply.type() != QDBusMessage::ReplyMessage) {
                         failed(hold, what, why(reply));
                         return;
                       }
                       onReply(reply);
                     });
  }

  // Logged once: a desktop without the facility would otherwise log it with every cast.
  static void failed(Hold& hold, const QString& what, const QString& reason) {
    hold.pending = false;
    if (hold.failureLogged) return;
    hold.failureLogged = true;
    HostLog::write(QStringLiteral("cast keep-awake: %1 unavailable (%2); casting without it").arg(what, reason));
  }

  Hold idle_, saver_;
  QDBusUnixFileDescriptor idleFd_;
  std::optional<uint> cookie_;
  std::shared_ptr<char> alive_;
};

}  // namespace

std::unique_ptr<KeepAwake> makeKeepAwake() { return std::make_unique<DbusKeepAwake>(); }

}  // namespace platform
