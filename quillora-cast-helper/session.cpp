#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "hls/fallback.h"
#include "media_frame.h"

namespace sidecar {

void OneShot::fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void OneShot::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

bool OneShot::fired() {
  std::lock_guard lk(mu_);
  return fired_;
}

Session::Session(int controlFd, EventWriter& out) : controlFd_(controlFd), out_(out) {}

Session::~Session() = default;

int Session::run(const std::string& socketPath) {
  std::string err;
  if (!listener_.open(socketPath, err)) {
    out_.emit(errorEvent("media socket: " + err));
    std::fprintf(stderr, "[media] media socket: %s\n", err.c_str());
    return 1;
  }
  control_ = std::thread([this] { readControl(); });
  // The reader waits for the host from the start; frames reach a sink only once start has made one.
  media_ = std::thread([this] { acceptMedia(); });
  done_.wait();
  listener_.removePath();
  return 0;
}

void Session::readControl() {
  LineSplitter lines;
  const auto onLine = [this](std::string_view line) {
    if (line.empty()) return;
    std::string err;
    if (const auto m = parseControl(line, err)) {
      handle(*m);
    } else {
      out_.emit(errorEvent("bad control json: " + err));
    }
  };
  std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(controlFd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) lines.finish(onLine);
      break;
    }
    if (!lines.feed(chunk.data(), size_t(n), onLine)) {
      std::fprintf(stderr, "[cast] control line longer than %zu bytes\n", LineSplitter::kMaxLine - 1);
      break;
    }
  }
  stop();
}

void Session::handle(const CtrlMsg& m) {
  if (m.t == "start") {
    if (started_) return;
    started_ = true;
    if (m.fps > 0) fps_ = int(std::min<int64_t>(m.fps, std::numeric_limits<int>::max()));
    hlsMode_ = m.hls;
    if (const std::string err = startMedia(m); !err.empty()) {
      out_.emit(errorEvent(err));
      stop();
    }
  } else if (m.t == "stop") {
    stop();
  } else if (m.t == "volume") {
    if (hls::Fallback* f = hlsLive_.load()) f->setVolume(m.level);
  }
  // "answer" and "ice" need a peer connection, which this build does not make, so they fall through with
  // every unknown type.
}

std::string Session::startMedia(const CtrlMsg& m) {
  if (m.hls) return startHLS(m);
  std::fprintf(stderr, "[cast] start refused: no %s sender in this build\n", m.hls ? "HLS" : "WebRTC");
  return m.hls ? "hls: not available in this build" : "webrtc: not available in this build";
}

std::string Session::startHLS(const CtrlMsg& m) {
  hls_ = std::make_unique<hls::Fallback>(out_, hls::castV2Links());
  if (std::string err = hls_->start(m); !err.empty()) return err;
  sink_ = &hls_->sink();
  hlsLive_ = hls_.get();
  return {};
}

void Session::acceptMedia() {
  const int fd = listener_.acceptOne();
  if (fd < 0) return;
  out_.emit(readyEvent());
  FdReader reader(fd);
  std::string err;
  while (auto f = media_frame::readFrame(reader, err)) {
    if (MediaSink* s = sink_.load()) routeFrame(*f, hlsMode_, *s);
  }
  std::fprintf(stderr, "[media] reading ended: %s\n", err.c_str());
  ::close(fd);
}

void Session::stop() {
  std::call_once(stopOnce_, [this] {
    if (hls::Fallback* f = hlsLive_.load()) f->stop();
    listener_.close();
    done_.fire();
  });
}

}  // namespace sidecar
