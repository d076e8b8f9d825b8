#include "media_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sidecar {
namespace {
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

bool MediaListener::open(const std::string& path, std::string& err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit; a cut-off path would bind somewhere else.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    err = "socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      err = path + " exists and is not a socket";
      return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = errnoText("unlink");
      return false;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errnoText("socket");
    return false;
  }
  // Only this user may connect; the host's private directory already says so, this says it again.
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int bindErrno = errno;
  ::umask(old);
  if (rc != 0) {
    errno = bindErrno;
    err = errnoText("bind");
    ::close(fd);
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, 4) != 0) {
    err = errnoText("listen");
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  std::lock_guard lk(mu_);
  fd_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

int MediaListener::acceptOne() {
  int lfd;
  {
    std::lock_guard lk(mu_);
    if (closed_) releaseLocked();
    lfd = fd_;
  }
  if (lfd < 0) return -1;
  for (;;) {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lk(mu_);  // close() shut the listener down, or it broke
      releaseLocked();
      return -1;
    }
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::geteuid()) {
      std::fprintf(stderr, "[media] refused a connection from uid %d\n", int(cred.uid));
      ::close(c);
      continue;
    }
    std::lock_guard lk(mu_);
    releaseLocked();
    if (closed_) {
      ::close(c);
      return -1;
    }
    return c;
  }
}

MediaListener::~MediaListener() {
  std::lock_guard lk(mu_);
  releaseLocked();
}

void MediaListener::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // shutdown() wakes an accept() blocked in another thread, which then releases the descriptor; closing it
  // here instead would let its number be reused under that accept().
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void MediaListener::releaseLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void MediaListener::removePath() {
  std::lock_guard lk(mu_);
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

bool FdReader::readExact(void* dst, size_t n) {
  char* out = static_cast<char*>(dst);
  while (n > 0) {
    if (pos_ < end_) {
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
      continue;
    }
    // Large remainders bypass the buffer: one copy fewer for video access units.
    const bool direct = n >= buf_.size();
    const ssize_t r = direct ? ::read(fd_, out, n) : ::read(fd_, buf_.data(), buf_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      err_ = std::strerror(errno);
      return false;
    }
    if (r == 0) {
      err_ = "unexpected EOF";
      return false;
    }
    if (direct) {
      out += r;
      n -= size_t(r);
    } else {
      pos_ = 0;
      end_ = size_t(r);
    }
  }
  return true;
}

}  // namespace sidecar
