#include "signalling/host_signalling.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace sidecar::signalling {

namespace {

// The member, or null when the value is not an object or has no such key.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json none;
  if (!j.is_object()) return none;
  const auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::string textOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A value as a log line shows it: strings as they are, anything else as JSON.
std::string shown(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

template <class F>
void forEachLine(const std::string& sdp, F f) {
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) f(trimmed(line));
}

}  // namespace

int countMediaLines(const std::string& sdp) {
  int n = 0;
  forEachLine(sdp, [&](const std::string& l) { n += l.rfind("m=", 0) == 0; });
  return n;
}

std::string answerSummary(const std::string& sdp) {
  std::string out;
  forEachLine(sdp, [&](const std::string& l) {
    if (l.rfind("m=", 0) != 0 && l != "a=recvonly" && l != "a=inactive") return;
    if (!out.empty()) out += " | ";
    out += l;
  });
  return out;
}

HostSignalling::HostSignalling(OfferPeer& peer, Config cfg, Env env)
    : peer_(peer), cfg_(std::move(cfg)), env_(std::move(env)), clock_(*env_.clock) {}

HostSignalling::~HostSignalling() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // The client's receive thread calls back into this object: it goes first.
  std::shared_ptr<castv2::CastV2> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(cast_);
  }
  c.reset();
}

void HostSignalling::start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { run(); });
}

void HostSignalling::gatheringComplete() {
  {
    std::lock_guard lk(mu_);
    gathered_ = true;
  }
  cv_.notify_all();
}

HostSignalling::Phase HostSignalling::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

std::shared_ptr<castv2::CastV2> HostSignalling::client() const {
  std::lock_guard lk(mu_);
  return cast_;
}

void HostSignalling::setVolume(double level) {
  if (const auto c = client()) c->setVolume(level);
}

void HostSignalling::stop() {
  std::shared_ptr<castv2::CastV2> c;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    c = cast_;
  }
  cv_.notify_all();
  if (c) c->stop();
}

void HostSignalling::join() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::shared_ptr<castv2::CastV2> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(cast_);
  }
}

void HostSignalling::reachFail(const char* reason) {
  {
    // A stop meanwhile is what made the step fail; the session is ending anyway and reports nothing more.
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  if (env_.emit) env_.emit(reachFailEvent(reason));
  if (env_.stopSession) env_.stopSession();
}

void HostSignalling::run() {
  std::shared_ptr<castv2::CastV2> cast;
  {
    // The offer goes out whole, so the receiver is not even called before every candidate is in it.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gathered_ || stopped_; });
    if (!stopped_) {
      phase_ = Phase::Connecting;
      cast_ = std::make_shared<castv2::CastV2>(
          cfg_.appID, cfg_.ns, [this](const nlohmann::json& m) { onReceiverMsg(m); },
          castv2::ClientEnv{env_.log, &clock_});
      cast = cast_;
    }
  }
  if (cast) {
    const int64_t port = cfg_.castPort == 0 ? kDefaultCastPort : cfg_.castPort;
    const bool portOk = port > 0 && port <= std::numeric_limits<uint16_t>::max();
    if (!portOk || !cast->connect(cfg_.castHost, int(port)).empty()) {
      reachFail(sidecar_wire::reachfail::kConnect);
    } else {
      {
        std::lock_guard lk(mu_);
        if (phase_ == Phase::Connecting) phase_ = Phase::Launching;
      }
      if (!cast->launch(kLaunchLimit).empty()) {
        reachFail(sidecar_wire::reachfail::kLaunch);
      } else {
        offerLoop();
      }
    }
  }
  std::lock_guard lk(mu_);
  if (phase_ != Phase::Answered) phase_ = Phase::Ended;
}

void HostSignalling::offerLoop() {
  std::unique_lock lk(mu_);
  if (phase_ != Phase::Answered) phase_ = Phase::Offering;
  castv2::waitFor(clock_, cv_, lk, kFirstOfferDelay, [&] { return ready_ || offerDone_ || stopped_; });
  if (offerDone_ || stopped_) return;
  // Both counted from the first send, however long the send itself takes.
  const auto first = clock_.now();
  lk.unlock();
  sendOffer();
  lk.lock();
  const auto limit = first + kAnswerLimit;
  auto tick = first + kResend;
  for (;;) {
    if (castv2::waitUntil(clock_, cv_, lk, std::min(tick, limit), [&] { return offerDone_ || stopped_; })) return;
    const auto now = clock_.now();
    if (now >= limit) break;
    if (answered_.load()) return;
    // A send that outlasted a tick does not bunch the re-sends up behind it.
    while (tick <= now) tick += kResend;
    lk.unlock();
    env_.log("[cast] no answer yet — re-sending offer");
    sendOffer();
    lk.lock();
  }
  lk.unlock();
  if (answered_.load()) return;
  env_.log("[cast] no answer within 45s — giving up");
  reachFail(sidecar_wire::reachfail::kNoAnswer);
}

void HostSignalling::sendOffer() {
  if (answered_.load()) return;
  const auto cast = client();
  if (!cast) return;
  const std::optional<std::string> sdp = peer_.localOffer();
  if (!sdp) return;
  if (!offerLogged_) {
    offerLogged_ = true;
    env_.log("[cast] OFFER SDP >>>\n" + *sdp + "\n<<< END OFFER");
  }
  const nlohmann::json offer = {
      {"kind", "offer"},
      {"token", cfg_.token},
      {"computer", cfg_.computer},
      {"data", {{"type", "offer"}, {"sdp", *sdp}}},
  };
  if (const std::string err = cast->sendCustom(offer); !err.empty()) env_.log("[cast] offer send failed: " + err);
}

void HostSignalling::onReceiverMsg(const nlohmann::json& msg) {
  // Another cast's receiver (or a stale page) must not steer this one.
  if (const auto& token = member(msg, "token"); !cfg_.token.empty() && token.is_string() && token != cfg_.token)
    return;
  const auto& kindValue = member(msg, "kind");
  if (!kindValue.is_string()) return;
  const std::string kind = kindValue.get<std::string>();
  if (kind == "ice") {
    onCandidate(member(msg, "data"));
  } else if (kind == "error") {
    env_.log("[cast] RECEIVER ERROR at " + textOf(member(msg, "stage")) + ": " + textOf(member(msg, "message")));
  } else if (kind == "ready") {
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
  } else if (kind == "answer") {
    onAnswer(member(msg, "data"));
  } else if (kind == "audible") {
    ensureAudible();
  } else if (kind == "playing") {
    env_.log("[cast] RECEIVER IS RENDERING: " + shown(member(msg, "info")));
  } else if (kind == "accepted") {
    env_.log("[cast] receiver accepted the offer, building peer connection");
  } else if (kind == "icestate") {
    env_.log("[cast] receiver ICE: " + shown(member(msg, "state")));
  }
}

void HostSignalling::onAnswer(const nlohmann::json& data) {
  const auto& sdpValue = member(data, "sdp");
  if (!sdpValue.is_string()) return;
  const std::string sdp = sdpValue.get<std::string>();
  if (const std::string err = peer_.setRemoteAnswer(sdp); !err.empty()) {
    env_.log("[cast] bad answer SDP: " + err);
    return;
  }
  env_.log("[cast] ANSWER accepted: " + answerSummary(sdp));
  bool expected = false;
  if (!answered_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lk(mu_);
    offerDone_ = true;
    phase_ = Phase::Answered;
  }
  cv_.notify_all();
  if (peer_.hasAudio()) ensureAudible();
}

void HostSignalling::onCandidate(const nlohmann::json& data) {
  if (!data.is_object()) return;
  RemoteCandidate c;
  c.candidate = textOf(member(data, "candidate"));
  if (const auto& mid = member(data, "sdpMid"); mid.is_string()) c.sdpMid = mid.get<std::string>();
  if (const auto& index = member(data, "sdpMLineIndex"); index.is_number()) {
    // A line the offer does not have names no transport; narrowing it would pick some other line.
    const double v = index.get<double>();
    const std::optional<std::string> offer = peer_.localOffer();
    if (!offer || !(v >= 0) || v > 65535 || v != std::floor(v) || v >= countMediaLines(*offer)) return;
    c.sdpMLineIndex = uint16_t(v);
  }
  peer_.addRemoteCandidate(c);
}

void HostSignalling::ensureAudible() {
  const auto cast = client();
  if (!cast) return;
  const double level = cast->volumeLevel();
  if (level > 0.001) return;
  char line[128];
  std::snprintf(line, sizeof line, "[cast] sink volume is %.2f — raising to 0.4 so audio is audible", level);
  env_.log(line);
  cast->setVolume(0.4);
}

}  // namespace sidecar::signalling
