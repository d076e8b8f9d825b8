/*
 * Mounts a size-limited tmpfs in a private mount namespace, fills it until writes fail, and
 * switches the process's effective user and group. SmallTmpfs enters the namespace before it
 * mounts, and its destructor detaches only what was mounted; AsUser undoes its switch only if it
 * succeeded.
 */
#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

bool enterOwnMountNamespace() {
  // Being static, the result of the first call, failure included, holds for the rest of the
  // process.
  static const bool entered = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

SmallTmpfs::SmallTmpfs(const QString& mountPoint, qint64 bytes, uid_t owner) : path_(mountPoint) {
  if (!enterOwnMountNamespace()) {
    error_ = QStringLiteral("needs root to mount a tmpfs in a mount namespace of its own");
    return;
  }
  QDir().mkpath(path_);
  // For 65536 bytes and owner 1000 this gives "size=65536,mode=0700,uid=1000,gid=1000".
  const QByteArray options = QStringLiteral("size=%1,mode=0700,uid=%2,gid=%2").arg(bytes).arg(owner).toLatin1();
  if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
    error_ = QStringLiteral("mount tmpfs: ") + errnoText();
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH lets the unmount succeed while files there are still open.
  if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
}

bool SmallTmpfs::fill() {
  const QByteArray p = QFile::encodeName(path_ + QStringLiteral("/.fill"));
  int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'x');
  for (;;) {
    if (::write(fd, block.data(), block.size()) > 0) continue;
    // The last partial block: byte by byte until not even one fits.
    while (::write(fd, block.data(), 1) == 1) {
    }
    break;
  }
  // errno still belongs to the write that failed, so it is read before close() can change it.
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

void SmallTmpfs::unfill() { ::unlink(QFile::encodeName(path_ + QStringLiteral("/.fill")).constData()); }

AsUser::AsUser(uid_t uid, gid_t gid) {
  // glibc applies these to every thread of the process, the identity's queue included.
  ok_ = ::geteuid() == 0 && ::setresgid(-1, gid, -1) == 0 && ::setresuid(-1, uid, -1) == 0;
}

AsUser::~AsUser() {
  if (!ok_) return;
  // The user goes back to root first, since changing the group needs that privilege; the
  // constructor takes the opposite order for the same reason.
  [[maybe_unused]] int a = ::setresuid(-1, 0, -1);
  [[maybe_unused]] int b = ::setresgid(-1, 0, -1);
}
