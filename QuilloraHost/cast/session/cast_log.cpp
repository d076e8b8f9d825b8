/*
 * Opens the log with checks made on the descriptor itself, falls back to a private folder when
 * they fail, and formats each session's heading.
 */
#include "cast/session/cast_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <ctime>

#include "protocol/private_folder.h"

namespace cast_log {

int open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; regular files ignore it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat() examines the file actually opened, whatever happens to the path meanwhile. Mode 0600
  // passes; 0640 leaves 040 after the mask and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int openOrMove(const std::string& path, std::string& where) {
  where = path;
  if (const int fd = open(path); fd >= 0) return fd;
  const QString folder = private_folder::ensure();
  if (folder.isEmpty()) return -1;
  where = QFile::encodeName(folder + QLatin1Char('/') + QFileInfo(QFile::decodeName(path.c_str())).fileName())
              .toStdString();
  return open(where);
}

std::string header(bool hls, long long unixSeconds) {
  const time_t t = time_t(unixSeconds);
  tm utc{};
  gmtime_r(&t, &utc);
  // The text takes 25 characters and a terminator: 1700000000 gives "2023-11-14 22:13:20 +0000".
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string("\n===== cast session ") + (hls ? "HLS" : "WebRTC") + " @ " + when + " =====\n";
}

}  // namespace cast_log
