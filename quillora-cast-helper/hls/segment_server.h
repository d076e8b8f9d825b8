#pragma once
// The HTTP side of the live window, for one Cast device alone. The stream is the screen and its player
// needs any origin allowed, so what keeps it private is who may connect and where it lives: every
// connection from an address other than the admitted device's is closed before a byte of it is read, and
// the playlist and its segments are served only under a path of 128 random bits drawn for this cast
// ("/<token>/live.m3u8", "/<token>/seg*.ts"); anything else is 404, whatever the method. It listens on the
// one address the playlist names, so other networks this computer is on do not reach it at all.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hls/packager.h"

namespace sidecar::hls {

// What the server reads of a request head (the bytes up to and including the blank line).
struct RequestHead {
  std::string method;
  std::string path;    // without the query
  bool close = false;  // the connection ends after the answer
  bool chunked = false;
  size_t contentLength = 0;
};
// Empty for a head that is not HTTP/1.x.
std::optional<RequestHead> parseRequestHead(std::string_view head);

class SegmentServer {
 public:
  // At once, at most this many connections from the device; more are closed unread.
  static constexpr int kMaxConnections = 8;

  explicit SegmentServer(Packager& packager);
  ~SegmentServer();  // closes, then waits for the connections being served
  SegmentServer(const SegmentServer&) = delete;
  SegmentServer& operator=(const SegmentServer&) = delete;

  // Draws this cast's token, binds host (an IPv4 address) on a port the system chooses and serves on a task
  // of its own. Returns the port, or -1 with err set.
  int listen(const std::string& host, std::string& err);
  // The one peer address served from now on (numeric); until it is given, no connection is.
  void admit(const std::string& address);
  // "/<token>/live.m3u8", once listening; its segments are named relative to it. A credential: never logged.
  std::string playlistPath() const;
  // Stops taking connections and cuts those being served; callable from any task, any number of times, and
  // does not wait.
  void close();
  // After close(): waits for the serving task to end. From one task only.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sidecar::hls
