/*
 * Keeps the restore token in a small private file, with a second line that marks a token of input
 * alone. load() and inputOnly() each read the file afresh through read(), so nothing is cached,
 * while save() fills a sibling file and renames it into place. The object holds nothing but the
 * path.
 */
#include "platform/linux/portal_restore_token.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/identity.h"

namespace platform::portal {

namespace {

// A token is a short printable string; anything longer is not one.
constexpr qint64 kMaxTokenBytes = 4096;
constexpr char kInputOnly[] = "input-only";

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped.
bool writeAll(int fd, const QByteArray& data) {
  qint64 done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

RestoreTokenStore::RestoreTokenStore(QString path) : path_(std::move(path)) {}

QString RestoreTokenStore::defaultPath() {
  return QDir(Identity::supportDirectory()).absoluteFilePath(QStringLiteral("portal-restore-token"));
}

QString RestoreTokenStore::load() const { return read().value(0); }

bool RestoreTokenStore::inputOnly() const { return read().value(1) == QLatin1String(kInputOnly); }

QStringList RestoreTokenStore::read() const {
  const QByteArray name = QFile::encodeName(path_);
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks that follow look
  // at the open descriptor, so they hold for the very file that is read.
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  QByteArray data;
  // Only a private regular file of ours counts: a token others could have written is not our grant.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size <= kMaxTokenBytes) {
    data.resize(qsizetype(st.st_size));
    qint64 got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    // The file may have shrunk since fstat(); bytes that were not read must not end up in the
    // token.
    data.truncate(qsizetype(got));
  }
  ::close(fd);
  // "abc\ninput-only\n" gives {"abc", "input-only"}; a rejected or empty file gives no lines,
  // which load() turns into an empty string.
  return QString::fromUtf8(data).trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool RestoreTokenStore::save(const QString& token, bool inputOnly) const {
  if (token.isEmpty()) return remove();
  QDir().mkpath(QFileInfo(path_).absolutePath());
  const QByteArray name = QFile::encodeName(path_);
  const QByteArray tmp = name + ".new";
  ::unlink(tmp.constData());
  // O_EXCL fails on an existing name, hence the unlink of a leftover before it.
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data is synced before the rename, so a crash cannot leave the real name on a file whose
  // content never reached the disk.
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  writeAll(fd, inputOnly ? token.toUtf8() + '\n' + kInputOnly + '\n' : token.toUtf8()) &&
                  ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(tmp.constData(), name.constData()) != 0) {
    ::unlink(tmp.constData());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dir =
      ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool RestoreTokenStore::remove() const {
  const QByteArray name = QFile::encodeName(path_);
  return ::unlink(name.constData()) == 0 || errno == ENOENT;
}

bool forgetRememberedConsent() {
  const RestoreTokenStore store;
  // Read before the removal. A file that read() rejects is unlinked too, yet counts as no token.
  const bool had = !store.load().isEmpty();
  store.remove();
  return had;
}

}  // namespace platform::portal
