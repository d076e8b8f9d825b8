#include "hls/fallback.h"

#include <cstdio>

#include "castv2/client.h"
#include "lan_route.h"
#include "sidecar_wire.h"

namespace sidecar::hls {

namespace {

using namespace std::chrono_literals;

constexpr int kLaunchTries = 3;
constexpr auto kLaunchLimit = 10s;
constexpr auto kLaunchPause = 700ms;
constexpr int kSegmentChecks = 200;
constexpr auto kSegmentCheckEvery = 100ms;
constexpr int kStatusPolls = 30;
constexpr auto kStatusPollEvery = 2s;

class CastV2Link : public CastLink {
 public:
  explicit CastV2Link(const std::string& appID) : client_(appID, "") {}
  std::string connect(const std::string& host, int port) override { return client_.connect(host, port); }
  std::string launch(std::chrono::milliseconds limit) override { return client_.launch(limit); }
  std::string load(const std::string& url, const std::string& contentType, const std::string& streamType,
                   const std::string& title) override {
    return client_.load(url, contentType, streamType, title);
  }
  void mediaGetStatus() override { client_.mediaGetStatus(); }
  void setVolume(double level) override { client_.setVolume(level); }
  std::string peerAddress() const override { return client_.peerAddress(); }
  void stop() override { client_.stop(); }

 private:
  castv2::CastV2 client_;
};

}  // namespace

CastLinkFactory castV2Links() {
  return [](const std::string& appID) { return std::make_unique<CastV2Link>(appID); };
}

Fallback::Fallback(EventWriter& out, CastLinkFactory makeLink) : out_(out), makeLink_(std::move(makeLink)) {}

Fallback::~Fallback() { stop(); }

std::string Fallback::start(const CtrlMsg& m) {
  const std::string lan = m.lanIP.empty() ? lan_route::primaryRouteIPv4().value_or("") : m.lanIP;
  // Only the address the playlist names, so other networks this computer is on cannot reach it. Without a
  // LAN address the device cannot fetch anything anyway, so nothing beyond this computer is offered.
  const std::string host = lan.empty() ? "127.0.0.1" : lan;
  std::string err;
  const int port = server_.listen(host, err);
  if (port < 0) return err;
  // The path holds this cast's token: the address goes to the device alone and never into a log.
  const std::string url = "http://" + lan + ":" + std::to_string(port) + server_.playlistPath();
  std::fprintf(stderr, "[hls] serving on %s:%d\n", host.c_str(), port);
  queue_ = std::make_unique<common::SerialQueue>("hls fallback");
  queue_->async([this, url, m] { runCast(url, m); });
  return {};
}

bool Fallback::stopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopped_; });
}

std::shared_ptr<CastLink> Fallback::attempt() {
  std::lock_guard lk(mu_);
  return current_;
}

void Fallback::runCast(std::string url, CtrlMsg m) {
  const std::string appID = m.appID.empty() ? kDefaultMediaReceiver : m.appID;
  const int port = m.castPort > 0 ? int(m.castPort) : sidecar_wire::kDefaultCastPort;
  bool up = false;
  for (int i = 0; i < kLaunchTries && !up; ++i) {
    std::shared_ptr<CastLink> link = makeLink_(appID);
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      current_ = link;
    }
    std::string err = link->connect(m.castHost, port);
    if (err.empty()) err = link->launch(kLaunchLimit);
    if (err.empty()) {
      up = true;
      break;
    }
    std::fprintf(stderr, "[cast] media receiver launch try %d: %s\n", i + 1, err.c_str());
    link->stop();
    if (i + 1 < kLaunchTries && stopped(kLaunchPause)) return;
  }
  if (!up) {
    out_.emit(reachFailEvent(sidecar_wire::reachfail::kLaunch));
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;  // stop() has stopped this link already
    launched_ = true;
  }
  // Served from here on, before the host is told to send media; nobody was before.
  server_.admit(attempt()->peerAddress());
  out_.emit(stateEvent("connected"));

  for (int i = 0; i < kSegmentChecks && !packager_.ready(); ++i) {
    if (stopped(kSegmentCheckEvery)) return;
  }
  if (stopped(0ms)) return;
  const std::string title = m.computer.empty() ? "Quillora" : m.computer;
  if (const std::string err = attempt()->load(url, "application/vnd.apple.mpegurl", "LIVE", title); !err.empty())
    std::fprintf(stderr, "[cast] LOAD: %s\n", err.c_str());

  // On this queue, once the cast task has returned; stop() drops what is still to come.
  statusPoll_ = queue_->repeating(kStatusPollEvery, kStatusPollEvery, [this] {
    if (stopped(0ms) || ++statusPolls_ > kStatusPolls) {
      statusPoll_.cancel();
      return;
    }
    attempt()->mediaGetStatus();
  });
}

void Fallback::setVolume(double level) {
  if (!launched_) return;
  attempt()->setVolume(level);
}

void Fallback::stop() {
  std::shared_ptr<CastLink> link;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    link = current_;
  }
  cv_.notify_all();
  if (link) link->stop();
  server_.close();
  // Joined here rather than left to the destructor: the session's stop is followed by the end of the
  // process, which destroys nothing, and no task of ours may outlive the stop unjoined.
  if (queue_) queue_->finish();
  server_.wait();
  {
    std::lock_guard lk(mu_);
    link = std::move(current_);
  }
  link.reset();  // the last link's receive thread ends with it
}

}  // namespace sidecar::hls
