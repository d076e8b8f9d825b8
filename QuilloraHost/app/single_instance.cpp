#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <chrono>

#include "platform/process.h"
#include "protocol/host_log.h"

namespace {

const QByteArray kQuitRequest = QByteArrayLiteral("quit\n");

QString readLink(const QString& path) {
  QString target = QFile::symLinkTarget(path);
  // A program replaced on disk by an upgrade while it runs is still the same program.
  if (target.endsWith(QLatin1String(" (deleted)"))) target.chop(10);
  return target;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With the pid it names
// one run of one process; a pid reused by a later process has another start time.
QByteArray startTime(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray stat = f.readAll();
  const qsizetype close = stat.lastIndexOf(')');  // the command name may hold blanks and parentheses
  if (close < 0) return {};
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  return fields.size() > 19 ? fields[19] : QByteArray();  // fields from the third on
}

struct Holder {
  pid_t pid = 0;
  QByteArray started;
};

Holder readHolder(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const QList<QByteArray> parts = QByteArray(buf, n > 0 ? n : 0).trimmed().split(' ');
  Holder h;
  if (parts.size() != 2) return h;
  bool ok = false;
  const int pid = parts[0].toInt(&ok);
  if (ok && pid > 1 && pid != ::getpid()) h = {pid_t(pid), parts[1]};
  return h;
}

// A handle on the holder that stays with that process even if its pid is reused, taken only when the
// process is this program run by this user with the recorded start time. -1 otherwise.
int openVerified(const Holder& h) {
  if (h.pid <= 0) return -1;
  const int pidfd = platform::process::openPidfd(h.pid);
  if (pidfd < 0) return -1;
  // Checked after the handle exists, so what is checked is what the handle signals.
  struct stat st {};
  const QString proc = QStringLiteral("/proc/%1").arg(h.pid);
  const bool same = ::stat(QFile::encodeName(proc).constData(), &st) == 0 && st.st_uid == ::getuid() &&
                    startTime(h.pid) == h.started &&
                    QFileInfo(readLink(proc + QStringLiteral("/exe"))).fileName() ==
                        QFileInfo(readLink(QStringLiteral("/proc/self/exe"))).fileName();
  if (!same) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

// A process handle is readable once that process has ended: its descriptors, the phone port among them, are
// closed by then.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A real folder (not a link) of `uid`, closed to everyone else. With `make`, it is created (0700) when
// missing, and closed when it is this user's but open to others.
bool privateFolder(const QByteArray& path, uid_t uid, bool make) {
  if (make && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
  if (ok && (st.st_mode & 077) != 0) ok = make && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

bool askToQuit(const QString& socketPath) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(500)) return false;
  socket.write(kQuitRequest);
  const bool written = socket.waitForBytesWritten(500);
  socket.disconnectFromServer();
  return written;
}

}  // namespace

QString SingleInstance::userFolder() {
  const uid_t uid = ::getuid();
  const QByteArray run = "/run/user/" + QByteArray::number(uid);
  if (privateFolder(run, uid, false)) return QFile::decodeName(run);
  const QByteArray tmp = "/tmp/quillora-host-" + QByteArray::number(uid);
  if (privateFolder(tmp, uid, true)) return QFile::decodeName(tmp);
  // Someone else took the name in /tmp first: the user's own home (as the system knows it) is left.
  const passwd* pw = ::getpwuid(uid);
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return {};
  QByteArray home = pw->pw_dir;
  for (const char* part : {"/.local", "/.local/state"}) {
    if (::mkdir((home + part).constData(), 0755) != 0 && errno != EEXIST) return {};
  }
  const QByteArray state = home + "/.local/state/quillora-host";
  return privateFolder(state, uid, true) ? QFile::decodeName(state) : QString();
}

SingleInstance::Paths SingleInstance::defaultPaths() {
  const QString dir = userFolder();
  if (dir.isEmpty()) return {};  // never "/quillora-host.lock": no lock is better than one in the root
  return {dir + QStringLiteral("/quillora-host.lock"), dir + QStringLiteral("/quillora-host.sock")};
}

SingleInstance::SingleInstance(Paths paths) : paths_(std::move(paths)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::tryLock() {
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;
  const QByteArray me = QByteArray::number(::getpid()) + ' ' + startTime(::getpid()) + '\n';
  if (::ftruncate(lockFd_, 0) == 0) (void)!::pwrite(lockFd_, me.constData(), size_t(me.size()), 0);
  return true;
}

bool SingleInstance::endOtherCopies() {
  if (lockFd_ >= 0) return true;
  if (waitCancelled()) return false;
  QDir().mkpath(QFileInfo(paths_.lock).path());
  lockFd_ = ::open(QFile::encodeName(paths_.lock).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    HostLog::write(QStringLiteral("single instance: cannot open %1").arg(paths_.lock));
    return false;
  }
  // Read before taking the lock writes this copy's name there: a copy that let go of the lock a moment ago
  // may still be ending.
  const Holder holder = readHolder(lockFd_);
  // Taken before the ask, so what is waited for and signalled is that very process even if its pid is reused;
  // -1 when the holder is gone or is not this program (then only its lock is waited for).
  const int holderFd = openVerified(holder);
  // The lock goes before the rest of a copy's teardown, the phone port with the process: this copy waits for
  // both, or a server made now would find the port still taken.
  bool locked = tryLock();
  if (locked && (holderFd < 0 || ended(holderFd))) {
    if (holderFd >= 0) ::close(holderFd);
    return true;
  }
  if (!locked) {
    const QString exe = holder.pid > 0 ? readLink(QStringLiteral("/proc/%1/exe").arg(holder.pid)) : QString();
    HostLog::write(QStringLiteral("another host was running (%1) — asking it to quit")
                       .arg(exe.isEmpty() ? QStringLiteral("unknown path") : exe));
    if (!askToQuit(paths_.socket) && holderFd >= 0) platform::process::signalPidfd(holderFd, SIGTERM);
  }

  auto settled = [&] {
    if (!locked) locked = tryLock();
    return locked && (holderFd < 0 || ended(holderFd));
  };
  auto finish = [holderFd](bool ok) {
    if (holderFd >= 0) ::close(holderFd);
    return ok;
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    if (settled()) return finish(true);
    if (!pause(kPoll)) return finish(giveUp());
  }
  if (settled()) return finish(true);
  if (waitCancelled()) return finish(giveUp());
  if (holderFd >= 0) {
    if (platform::process::signalPidfd(holderFd, SIGKILL))
      HostLog::write(QStringLiteral("the other host did not quit in time; it was killed"));
    // The kernel drops the lock and the port as soon as the killed process is gone.
    for (int i = 0; i < 10; ++i) {
      if (settled()) return finish(true);
      if (!pause(kPoll)) return finish(giveUp());
    }
  }
  HostLog::write(QStringLiteral("single instance: another process keeps %1; running without it").arg(paths_.lock));
  ::close(lockFd_);
  lockFd_ = -1;
  return finish(false);
}

bool SingleInstance::pause(base::Duration d) {
  std::unique_lock lk(mu_);
  return !wake_.wait_for(lk, d, [this] { return cancelled_; });
}

bool SingleInstance::giveUp() {
  HostLog::write(QStringLiteral("single instance: quitting before the other host let go"));
  ::close(lockFd_);
  lockFd_ = -1;
  return false;
}

void SingleInstance::cancelWait() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool SingleInstance::waitCancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

bool SingleInstance::listen(std::function<void()> quitRequested) {
  if (lockFd_ < 0 || server_) return false;
  quitRequested_ = std::move(quitRequested);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the lock means any socket left at the path belongs to a copy that is gone.
  QLocalServer::removeServer(paths_.socket);
  if (!server_->listen(paths_.socket)) {
    HostLog::write(
        QStringLiteral("single instance: cannot listen on %1: %2").arg(paths_.socket, server_->errorString()));
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (!peer->canReadLine()) return;
        if (peer->readLine(64) != kQuitRequest) {
          peer->disconnectFromServer();
          return;
        }
        HostLog::write(QStringLiteral("a newer copy of the host started — quitting"));
        if (quitRequested_) base::mainQueue().async(quitRequested_);
      });
    }
  });
  return true;
}
