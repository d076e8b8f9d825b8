#include "cast/session/cast_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace cast_log {

int open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; regular files ignore it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string header(bool hls, long long unixSeconds) {
  const time_t t = time_t(unixSeconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string("\n===== cast session ") + (hls ? "HLS" : "WebRTC") + " @ " + when + " =====\n";
}

}  // namespace cast_log
