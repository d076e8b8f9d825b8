#include "protocol/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace private_folder {

namespace {
QString base() {
  const QString state = qEnvironmentVariable("XDG_STATE_HOME");
  return state.isEmpty() || !QDir::isAbsolutePath(state) ? QDir::homePath() + QStringLiteral("/.local/state") : state;
}
}  // namespace

QString path() { return base() + QStringLiteral("/quillora-host"); }

QString ensure() {
  const QString dir = path();
  QDir().mkpath(base());
  const QByteArray d = QFile::encodeName(dir);
  if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(d.constData(), 0700) != 0) return {};
  return dir;
}

int openOwnFile(const QString& path, bool closed, bool* foreign) {
  const QByteArray p = QFile::encodeName(path);
  const int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (!closed || (st.st_mode & 077) == 0))
      return fd;
    ::close(fd);
    if (foreign) *foreign = true;
    return -1;
  }
  // Not opened: a file of ours that is merely not writable is still ours, and nothing there (a folder that is
  // gone) is no one's; anything else there is not ours.
  if (foreign) *foreign = ::lstat(p.constData(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid());
  return -1;
}

}  // namespace private_folder
