#pragma once
// The HTTP side of the live window: /live.m3u8 and the listed /seg*.ts, everything else 404, whatever the
// method. It listens on the one address the playlist names: the stream carries the screen, has no
// credential and allows any origin, so it must not be reachable from every network the computer is on.
#include <memory>
#include <string>

#include "hls/packager.h"

namespace sidecar::hls {

class SegmentServer {
 public:
  explicit SegmentServer(Packager& packager);
  ~SegmentServer();  // closes, then waits for the connections being served
  SegmentServer(const SegmentServer&) = delete;
  SegmentServer& operator=(const SegmentServer&) = delete;

  // Binds host on a port the system chooses and serves on a task of its own. Returns the port, or -1 with
  // err set.
  int listen(const std::string& host, std::string& err);
  // Stops taking connections; callable from any task, any number of times, and does not wait.
  void close();
  // After close(): waits for the serving task to end. Not from a request handler, and from one task only.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sidecar::hls
