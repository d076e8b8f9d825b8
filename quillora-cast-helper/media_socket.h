#pragma once
// The sidecar's end of the media socket: a Unix-domain stream listener at the path the host chose, which
// takes exactly one connection from a process of this user, and the buffered reader of its frames.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace sidecar {

class MediaListener {
 public:
  MediaListener() = default;
  ~MediaListener();
  MediaListener(const MediaListener&) = delete;
  MediaListener& operator=(const MediaListener&) = delete;

  // Binds and listens at path. Something already there is removed only when it is a socket (a stale one of
  // an earlier run); any other file is left alone and the open fails. The socket is made with umask 077.
  // On failure err says why.
  bool open(const std::string& path, std::string& err);
  // Blocks until a peer of this user connects, refusing others; then closes the listener so no second
  // connection is ever taken. -1 once close() was called or accepting failed.
  int acceptOne();
  // Wakes a blocked acceptOne() and ends listening; callable from any thread, any number of times.
  void close();
  // Removes the socket this listener made, unless something else has taken its place.
  void removePath();

 private:
  void releaseLocked();
  std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Reads whole frames from a connected socket through a 1 MiB buffer; reads larger than what is buffered go
// straight into the caller's memory.
class FdReader {
 public:
  static constexpr size_t kBufferBytes = 1'048'576;
  explicit FdReader(int fd) : fd_(fd), buf_(kBufferBytes) {}
  bool readExact(void* dst, size_t n);
  const std::string& error() const { return err_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::string err_;
};

}  // namespace sidecar
