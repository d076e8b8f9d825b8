/*
 * Runs one cast from its first control line to its single stop. run() opens the media socket,
 * starts one thread that parses control lines and one that reads media frames, then sleeps until
 * stop() fires done_. Parsed lines are handled one after another on the control queue, where a
 * start line builds either the WebRTC sender or the HLS fallback. What it builds is published
 * through atomic pointers, because the media thread and a stop on another thread look at it too.
 * After the stop, run() joins its threads and drains the queue before it removes the socket path.
 */
#include "session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "hls/fallback.h"
#include "media_frame.h"
#include "sidecar_wire.h"
#include "signalling/host_signalling.h"
#include "signalling/receiver_app.h"
#include "signalling/sender_peer.h"
#include "webrtc/candidate_filter.h"
#include "webrtc/remote_signal.h"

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

Session::~Session() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int Session::run(const std::string& socketPath) {
  std::string err;
  // Made before the threads, since the control reader and wakeReaders() both use it; a failure
  // here or at the listener returns with no thread to join.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    out_.emit(errorEvent(std::string("eventfd: ") + std::strerror(errno)));
    return 1;
  }
  if (!listener_.open(socketPath, err)) {
    out_.emit(errorEvent("media socket: " + err));
    std::fprintf(stderr, "[media] media socket: %s\n", err.c_str());
    return 1;
  }
  controlReader_ = std::thread([this] { readControl(); });
  // The reader waits for the host from the start; frames reach a sink only once start has made one.
  media_ = std::thread([this] { acceptMedia(); });
  done_.wait();
  controlReader_.join();
  // What the control queue still holds runs (a stop among it finds the stop done), then it ends.
  control_.finish();
  // stop() may have run on the signalling thread and fired done_ from there; joining waits for
  // that task to end.
  if (signalling::HostSignalling* s = signallingLive_.load()) s->join();
  media_.join();
  listener_.removePath();
  return 0;
}

void Session::readControl() {
  LineSplitter lines;
  const auto onLine = [this](std::string_view line) {
    if (line.empty()) return;
    std::string err;
    if (auto m = parseControl(line, err)) {
      control_.async([this, m = std::move(*m)] { handle(m); });
    } else {
      control_.async([this, err] { out_.emit(errorEvent("bad control json: " + err)); });
    }
  };
  std::string chunk(65536, '\0');
  pollfd fds[2] = {{controlFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // the session stopped; what the host sends now is not read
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
  // Each way out of the loop leads here: end of input, a failed poll or read, an overlong line,
  // the wake-up. Queued behind the lines already read, this stop lets them run first.
  control_.async([this] { stop(); });
}

void Session::handle(const CtrlMsg& m) {
  if (m.t == sidecar_wire::control::kStart) {
    if (started_) return;
    // Set before the start is tried, so a second start line is ignored even when the first one
    // failed.
    started_ = true;
    // Zero or a negative rate keeps the default 24; 3000000000 is cut to 2147483647 instead of
    // being narrowed to some other number.
    if (m.fps > 0) fps_ = int(std::min<int64_t>(m.fps, std::numeric_limits<int>::max()));
    hlsMode_ = m.hls;
    if (const std::string err = startMedia(m); !err.empty()) {
      out_.emit(errorEvent(err));
      stop();
    }
  } else if (m.t == sidecar_wire::control::kAnswer) {
    if (!webrtc_ || m.data.empty()) return;
    std::string err;
    const auto sdp = parseAnswer(m.data, err);
    if (!sdp) {
      out_.emit(errorEvent("answer parse: " + err));
    } else if (err = webrtc_->setRemoteAnswer(*sdp); !err.empty()) {
      out_.emit(errorEvent("setRemote(answer): " + err));
    }
  } else if (m.t == sidecar_wire::control::kIce) {
    if (!webrtc_ || m.data.empty()) return;
    if (const auto c = parseCandidate(m.data)) webrtc_->addRemoteCandidate(*c);
  } else if (m.t == sidecar_wire::control::kStop) {
    stop();
  } else if (m.t == sidecar_wire::control::kVolume) {
    if (hls::Fallback* f = hlsLive_.load()) {
      f->setVolume(m.level);
    } else if (signalling::HostSignalling* s = signallingLive_.load()) {
      s->setVolume(m.level);
    }
  }
}

std::string Session::startMedia(const CtrlMsg& m) {
  if (m.hls) return startHLS(m);
  WebRTCSenderConfig c;
  c.audio = m.audio;
  c.legacy = m.legacy;
  c.hostDriven = !m.castHost.empty();
  c.fps = fps_;
  c.localAddresses = privateLanAddresses();
  if (c.localAddresses.empty()) std::fprintf(stderr, "[cast] no private LAN IPv4 address: no ICE candidates\n");
  webrtc_ = std::make_unique<WebRTCSender>(
      c, [this](const Event& ev) { out_.emit(ev); }, [this] { stopSoon(); });
  sender_.store(webrtc_.get());
  if (c.hostDriven) makeSignalling(m);
  if (std::string err = webrtc_->start(); !err.empty()) return err;
  if (c.hostDriven) {
    signalling_->start();
    webrtc_->onGatheringComplete([s = signalling_.get()] { s->gatheringComplete(); });
  } else {
    webrtc_->logOfferOnce(STDERR_FILENO);
  }
  // Stored last: until then, and after a failed start, the media thread still reads frames but
  // drops them.
  sink_.store(webrtc_.get());
  return {};
}

void Session::makeSignalling(const CtrlMsg& m) {
  peer_ = std::make_unique<signalling::SenderPeer>(*webrtc_, m.audio);
  signalling::Config cfg{m.castHost, m.castPort, m.appID, signalling::kReceiverNamespace, m.token, m.computer};
  signalling::Env env;
  env.log = signalling::sessionLog();
  env.emit = [this](const Event& ev) { out_.emit(ev); };
  // Called on the signalling thread after a "reachfail", which is neither webrtcbin's nor the Cast
  // client's receive thread, so the whole stop may run there.
  env.stopSession = [this] { stop(); };
  signalling_ = std::make_unique<signalling::HostSignalling>(*peer_, std::move(cfg), std::move(env));
  signallingLive_.store(signalling_.get());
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
  {
    std::lock_guard lk(connMu_);
    if (readersWoken_) {
      ::close(fd);
      return;
    }
    conn_ = fd;
  }
  out_.emit(readyEvent());
  FdReader reader(fd);
  std::string err;
  while (auto f = media_frame::readFrame(reader, err)) {
    // hlsMode_ is a plain bool, readable here because handle() sets it before the sink is stored:
    // a frame that finds the sink also finds the right mode.
    if (MediaSink* s = sink_.load()) routeFrame(*f, hlsMode_, *s);
  }
  std::fprintf(stderr, "[media] reading ended: %s\n", err.c_str());
  {
    // Cleared before the close, so wakeReaders() cannot shut down a descriptor number that has
    // since been given to something else.
    std::lock_guard lk(connMu_);
    conn_ = -1;
  }
  ::close(fd);
}

void Session::wakeReaders() {
  std::lock_guard lk(connMu_);
  readersWoken_ = true;
  // Shut down, not closed: the media reader closes its descriptor itself, so its number cannot be reused
  // under its read().
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RD);
  if (wakeFd_ >= 0) {
    // The counter is not read back, so the descriptor stays readable and the control reader sees
    // the stop even if it reaches poll() later.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
  }
}

// Callers that arrive while the sequence runs block in call_once until it ends, and later ones
// return at once, so no step in it may wait for a thread that is itself calling stop(). done_
// fires last, because run() begins joining as soon as it does.
void Session::stop() {
  std::call_once(stopOnce_, [this] {
    // The launched application is stopped while the peer connection still stands.
    if (signalling::HostSignalling* s = signallingLive_.load()) s->stop();
    if (WebRTCSender* s = sender_.load()) s->close();
    if (hls::Fallback* f = hlsLive_.load()) f->stop();
    listener_.close();
    wakeReaders();
    done_.fire();
  });
}

void Session::stopSoon() {
  control_.async([this] { stop(); });
}

}  // namespace sidecar
