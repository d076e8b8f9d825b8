/*
 * Gives one cast a private directory with a socket path in it, connects to that socket, writes
 * framed media and clears the directory away. connectTo takes the path that makePlace chose, and
 * sendFrame writes to the descriptor it returns. removePlace undoes makePlace, while
 * sweepStalePlaces clears directories left without it. The caller owns the Place and the
 * descriptor.
 */
#include "cast/sidecar/media_socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "media_frame.h"

namespace media_socket {
namespace {

constexpr char kSocketName[] = "/media.sock";
constexpr char kDirPrefix[] = "quillora-cast-";
constexpr size_t kDirSuffix = 6;  // mkdtemp's XXXXXX

// Accepts the form mkdtemp gives the template: the 14-character prefix plus six letters or digits,
// 20 characters in all, so quillora-cast-a1B2c3 passes and quillora-cast-old does not.
bool isPlaceName(const char* name) {
  const size_t prefix = sizeof kDirPrefix - 1;
  if (std::strncmp(name, kDirPrefix, prefix) != 0 || std::strlen(name) != prefix + kDirSuffix) return false;
  for (const char* c = name + prefix; *c; ++c) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) return false;
  }
  return true;
}

// The command lines of this user's other live processes, each with its arguments joined by zero bytes.
std::vector<std::string> liveCommandLines() {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const uid_t me = ::geteuid();
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream f(dir + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A process that ended since the listing can yield an empty line, which is skipped.
    if (!line.empty()) out.push_back(std::move(line));
  }
  ::closedir(proc);
  return out;
}

// The mask refuses any access for group or others: 0700 & 077 is 0, while 0750 & 077 leaves 050.
// An unset variable arrives as null and is refused.
bool privateDirOfMine(const char* dir) {
  struct stat st {};
  return dir && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

bool fitsAddress(const std::string& path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path) && path.find('\0') == std::string::npos;
}

Place makePlace() {
  std::vector<std::string> bases;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); privateDirOfMine(xdg)) bases.push_back(xdg);
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') bases.push_back(tmp);
  bases.push_back("/tmp");
  for (const std::string& base : bases) {
    std::string tmpl = base + "/quillora-cast-XXXXXX";
    // Checked before mkdtemp so that too long a base leaves no directory behind. The two names add
    // 32 characters and sun_path holds 108 on Linux, terminating zero included, so a base of up to
    // 75 fits.
    if (!fitsAddress(tmpl + kSocketName)) continue;
    if (!::mkdtemp(tmpl.data())) continue;  // mkdtemp makes it 0700
    return Place{tmpl, tmpl + kSocketName};
  }
  return {};
}

void removePlace(const Place& place) {
  if (place.dir.empty()) return;
  struct stat st {};
  // lstat looks at the entry itself, so a symlink to a socket stays, and rmdir then fails and
  // leaves the directory too.
  if (::lstat(place.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(place.socketPath.c_str());
  ::rmdir(place.dir.c_str());
}

int sweepStalePlaces() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!privateDirOfMine(base)) return 0;
  std::vector<std::string> candidates;
  if (DIR* d = ::opendir(base)) {
    while (dirent* e = ::readdir(d)) {
      if (!isPlaceName(e->d_name)) continue;
      const std::string path = std::string(base) + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        candidates.push_back(path);
    }
    ::closedir(d);
  }
  if (candidates.empty()) return 0;
  const std::vector<std::string> lines = liveCommandLines();
  int removed = 0;
  for (const std::string& path : candidates) {
    bool inUse = false;
    // The path may match anywhere in the line, so an argument naming the socket inside this
    // directory also counts as use.
    for (const std::string& line : lines) inUse = inUse || line.find(path) != std::string::npos;
    // rmdir removes only an empty directory: one holding a socket or anything else stays.
    if (!inUse && ::rmdir(path.c_str()) == 0) ++removed;
  }
  return removed;
}

int connectTo(const std::string& path) {
  if (!fitsAddress(path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the terminating zero, which the zeroed addr supplies and fitsAddress has left room for.
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendFrame(int fd, uint8_t kind, uint64_t ptsUS, const void* payload, size_t size) {
  media_frame::Header h = media_frame::encodeHeader(kind, ptsUS, size);
  iovec iov[2] = {{h.data(), h.size()}, {const_cast<void*>(payload), size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  while (msg.msg_iovlen > 0) {
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t left = size_t(w);
    // Drops the parts that went out whole; the code below then advances the one cut short. With a
    // 10-byte header and a 100-byte payload, a write of 30 drops the header and resumes at payload
    // byte 20. An empty payload goes with the header, as 0 >= 0.
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }
  return true;
}

}  // namespace media_socket
