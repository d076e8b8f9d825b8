#pragma once
// A local network of the test's own with an Avahi daemon on it, and receivers published by avahi-publish.
//
// enterOwnNetwork() moves the calling thread into a new network namespace (loopback and a veth pair): every
// thread and child started from it afterwards lives there, and the namespace goes with the process. The Lab
// then starts a private system bus and an avahi-daemon restricted to those links, in a mount namespace of its
// own so its pid file and socket never meet the machine's daemon. The benchmark uses it too.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <vector>

#include "support/dbus_test_bus.h"
#include "support/wait_for.h"

namespace avahi_lab {

using namespace std::chrono_literals;

// Root only; false when a namespace cannot be made (the caller then skips: nothing may touch the real LAN).
// Beside loopback, a veth pair (qd0 10.77.0.1, qd1 10.77.0.2, each with an IPv6 link-local address): the
// daemon then sees every service five times, on three links and two address families, as a host with
// several interfaces does.
inline bool enterOwnNetwork() {
  static const bool entered = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const QList<QStringList> steps = {
        {"link", "set", "lo", "up", "multicast", "on"},
        {"link", "add", "qd0", "type", "veth", "peer", "name", "qd1"},
        {"addr", "add", "10.77.0.1/24", "dev", "qd0"},
        {"addr", "add", "10.77.0.2/24", "dev", "qd1"},
        {"link", "set", "qd0", "up"},
        {"link", "set", "qd1", "up"},
    };
    for (const QStringList& step : steps) {
      if (QProcess::execute(QStringLiteral("ip"), step) != 0) return false;
    }
    return true;
  }();
  return entered;
}

class Lab {
 public:
  Lab() { ok_ = start(); }

 private:
  bool start() {
    if (!dir_.isValid()) return fail("no temporary directory");
    // libdbus reads the system bus address once per process, so every Lab of a process uses one socket path.
    const QString sock = QStringLiteral("/tmp/quillora-avahi-lab-%1.sock").arg(getpid());
    QFile::remove(sock);
    write("avahi.conf",
          "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lo,qd0,qd1\nenable-dbus=yes\n"
          "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    diesWithUs(daemon_);
    // The bus stands in for the system bus while it lives.
    bus_ = std::make_unique<DbusTestBus>("unix:path=" + sock);
    if (!bus_->ok()) return fail("dbus-daemon does not start");
    return startDaemon();
  }

  bool startDaemon() {
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    // An empty /run of the daemon's own holds its pid file and socket: nothing on the machine is assumed (a
    // machine where avahi-daemon never ran has no /run/avahi-daemon) and nothing there is changed.
    daemon_.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && "
                              "exec avahi-daemon -f \"$0\" --no-drop-root --no-chroot --no-rlimits",
                              dir_.filePath("avahi.conf")});
    if (!daemon_.waitForStarted(5000)) return fail("avahi-daemon does not start");
    // Running (state 2) once its host name on the link is settled.
    if (!waitFor([&] { return serverState() == 2; }, 15s)) return fail("avahi-daemon never runs: " + daemonOutput());
    return true;
  }

 public:
  ~Lab() {
    for (auto& p : publishers_) stop(*p);
    publishers_.clear();
    stop(daemon_);
    bus_.reset();
    QFile::remove(QStringLiteral("/tmp/quillora-avahi-lab-%1.sock").arg(getpid()));
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  const QString& error() const { return error_; }

  // Publishes one service and waits until the daemon established it; nullptr when it did not. `host`: the
  // host name the service says it is on ("" for the daemon's own); nothing need give that name an address.
  QProcess* publish(const QString& name, const QString& type, quint16 port, const QStringList& txt = {},
                    const QString& host = {}) {
    return established(startPublisher(name, type, port, txt, host));
  }

  // Publishes an address record for a host name (no reverse record), and waits until it is established.
  QProcess* publishAddress(const QString& host, const QString& address) {
    return established(start({"-a", "-R", host, address}));
  }

  // Starts avahi-publish and returns at once; it prints "Established under name ..." once the daemon has it.
  QProcess* startPublisher(const QString& name, const QString& type, quint16 port, const QStringList& txt = {},
                           const QString& host = {}) {
    QStringList args{"-s"};
    if (!host.isEmpty()) args << "-H" << host;
    return start(args + QStringList{name, type, QString::number(port)} + txt);
  }

 private:
  QProcess* start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    diesWithUs(*p);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start("avahi-publish", args);
    publishers_.push_back(std::move(p));
    return publishers_.back().get();
  }

  QProcess* established(QProcess* p) {
    QByteArray out;
    const bool up = waitFor(
        [&] {
          p->waitForReadyRead(50);
          out += p->readAll();
          return out.contains("Established under name");
        },
        10s);
    if (up) return p;
    withdraw(p);
    return nullptr;
  }

 public:
  // Ends the publisher: the daemon withdraws its service from the network.
  void withdraw(QProcess* p) {
    for (auto it = publishers_.begin(); it != publishers_.end(); ++it) {
      if (it->get() != p) continue;
      stop(**it);
      publishers_.erase(it);
      return;
    }
  }

  qint64 daemonPid() const { return daemon_.processId(); }

  // The daemon goes away (its clients see it vanish from the bus) and comes back with nothing published.
  void stopDaemon() { stop(daemon_); }
  bool restartDaemon() { return startDaemon(); }

 private:
  // A test that crashes must not leave daemons behind in a namespace nobody can reach any more.
  static void diesWithUs(QProcess& p) {
    p.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  }
  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(5000);
    }
  }
  int serverState() {
    QProcess q;
    q.start("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                          "org.freedesktop.Avahi.Server.GetState"});
    q.waitForFinished(3000);
    const QByteArray out = q.readAllStandardOutput();
    const qsizetype at = out.indexOf("int32 ");
    return at < 0 ? -1 : out.mid(at + 6).trimmed().toInt();
  }
  QString daemonOutput() { return QString::fromUtf8(daemon_.readAll()); }
  void write(const char* name, const QByteArray& text) {
    QFile f(dir_.filePath(name));
    if (f.open(QIODevice::WriteOnly)) f.write(text);
  }
  bool fail(const QString& why) {
    error_ = why;
    return false;
  }

  QTemporaryDir dir_;
  std::unique_ptr<DbusTestBus> bus_;
  QProcess daemon_;
  std::vector<std::unique_ptr<QProcess>> publishers_;
  bool ok_ = false;
  QString error_;
};

}  // namespace avahi_lab
