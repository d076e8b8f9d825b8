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
  join();
}

void HostSignalling::start() {
  {
    std::lock_guard lk(mu_);
    if (queue_ || stopped_) return;
    queue_ = std::make_unique<common::SerialQueue>("signalling", clock_);
  }
  reachWhenGathered();
}

void HostSignalling::gatheringComplete() {
  {
    std::lock_guard lk(mu_);
    gathered_ = true;
  }
  reachWhenGathered();
}

// The offer goes out whole, so the receiver is not even called before every candidate is in it.
void HostSignalling::reachWhenGathered() {
  std::lock_guard lk(mu_);
  if (!queue_ || !gathered_ || reachQueued_ || stopped_) return;
  reachQueued_ = true;
  queue_->async([this] { reachOnSignalling(); });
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
    if (phase_ != Phase::Answered) phase_ = Phase::Ended;
    c = cast_;
  }
  if (c) c->stop();
}

void HostSignalling::join() {
  common::SerialQueue* q;
  {
    std::lock_guard lk(mu_);
    q = queue_.get();
  }
  if (q && q->isCurrent()) return;
  if (q) q->finish();
  // The client's receive task calls back into this object and may hold the client while it does: it is
  // let go here, once that task has ended, so the client never ends on its own receive task.
  std::shared_ptr<castv2::CastV2> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(cast_);
  }
  if (c) {
    c->stop();
    c->join();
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

void HostSignalling::endOnSignalling() {
  firstOffer_.cancel();
  resend_.cancel();
  answerLimit_.cancel();
  std::lock_guard lk(mu_);
  if (phase_ != Phase::Answered) phase_ = Phase::Ended;
}

void HostSignalling::reachOnSignalling() {
  std::shared_ptr<castv2::CastV2> cast;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    phase_ = Phase::Connecting;
    cast_ = std::make_shared<castv2::CastV2>(
        cfg_.appID, cfg_.ns, [this](const nlohmann::json& m) { onReceiverMsg(m); },
        castv2::ClientEnv{env_.log, &clock_});
    cast = cast_;
  }
  const int64_t port = cfg_.castPort == 0 ? kDefaultCastPort : cfg_.castPort;
  const bool portOk = port > 0 && port <= std::numeric_limits<uint16_t>::max();
  if (!portOk || !cast->connect(cfg_.castHost, int(port)).empty()) {
    reachFail(sidecar_wire::reachfail::kConnect);
    endOnSignalling();
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (phase_ == Phase::Connecting) phase_ = Phase::Launching;
  }
  if (!cast->launch(kLaunchLimit).empty()) {
    reachFail(sidecar_wire::reachfail::kLaunch);
    endOnSignalling();
    return;
  }
  bool ready;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || offerDone_) return;
    phase_ = Phase::Offering;
    ready = ready_;
  }
  // At once when the receiver said it is ready (during the launch, say), else after 2 s or on "ready".
  if (ready) {
    firstOfferOnSignalling();
  } else {
    firstOffer_ = queue_->after(kFirstOfferDelay, [this] { firstOfferOnSignalling(); });
  }
}

void HostSignalling::firstOfferOnSignalling() {
  {
    std::lock_guard lk(mu_);
    if (phase_ != Phase::Offering || offerSent_ || offerDone_ || stopped_) return;
    offerSent_ = true;
  }
  firstOffer_.cancel();
  // Both counted from the first send, however long the send itself takes; a send that outlasts a tick
  // does not bunch the re-sends up behind it (the queue skips what it missed).
  resend_ = queue_->repeating(kResend, kResend, [this] { resendOnSignalling(); });
  answerLimit_ = queue_->after(kAnswerLimit, [this] { giveUpOnSignalling(); });
  sendOffer();
}

void HostSignalling::resendOnSignalling() {
  {
    std::lock_guard lk(mu_);
    if (offerDone_ || stopped_) {
      resend_.cancel();
      return;
    }
  }
  if (answered_.load()) {
    resend_.cancel();
    return;
  }
  env_.log("[cast] no answer yet — re-sending offer");
  sendOffer();
}

void HostSignalling::giveUpOnSignalling() {
  resend_.cancel();
  {
    std::lock_guard lk(mu_);
    if (offerDone_ || stopped_) return;
  }
  if (answered_.load()) return;
  env_.log("[cast] no answer within 45s — giving up");
  reachFail(sidecar_wire::reachfail::kNoAnswer);
  endOnSignalling();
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
  if (const auto& token = member(msg, "token"); !cfg_.token.empty() && token.is_string() && token != cfg_.token) return;
  const auto& kindValue = member(msg, "kind");
  if (!kindValue.is_string()) return;
  const std::string kind = kindValue.get<std::string>();
  if (kind == "ice") {
    onCandidate(member(msg, "data"));
  } else if (kind == "error") {
    env_.log("[cast] RECEIVER ERROR at " + textOf(member(msg, "stage")) + ": " + textOf(member(msg, "message")));
  } else if (kind == "ready") {
    std::lock_guard lk(mu_);
    ready_ = true;
    if (queue_) queue_->async([this] { firstOfferOnSignalling(); });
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
