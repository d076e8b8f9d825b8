/*
 * Runs the sender's side of a Cast session, from dialling through launch and messages to shutdown.
 * connect() comes first, then launch(), since load() and sendCustom() need the transport id it
 * waits for. Replies come in on the receive loop, which stores the ids and the volume under mu_
 * and wakes launch() through cv_. done_, under the same mutex, ends both that wait and the loop,
 * and tells a dial that finishes late to close again.
 */
#include "castv2/client.h"

#include <cmath>
#include <cstdio>

namespace sidecar::castv2 {

namespace {

using ojson = nlohmann::ordered_json;

// Null reads as absent; any other type than the wanted one makes the payload undecodable.
template <class T>
bool field(const nlohmann::json& obj, const char* key, std::optional<T>& out) {
  const auto it = obj.find(key);
  // Leaves out untouched, so an optional that came in empty stays empty and the caller still sees
  // success.
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    // Integers pass too, so a level sent as 1 reads as 1.0.
    if (!it->is_number()) return false;
  }
  out = it->get<T>();
  return true;
}

bool text(const nlohmann::json& obj, const char* key, std::string& out) {
  std::optional<std::string> v;
  if (!field(obj, key, v)) return false;
  out = v.value_or("");
  return true;
}

}  // namespace

std::optional<ReceiverStatus> parseReceiverStatus(std::string_view payload) {
  // With exceptions off, broken JSON gives a discarded value, which the object test below turns
  // away.
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ReceiverStatus rs;
  if (!text(j, "type", rs.type)) return std::nullopt;
  const auto status = j.find("status");
  // A payload with no status still returns its type, which is enough to recognise a LAUNCH_ERROR.
  if (status == j.end() || status->is_null()) return rs;
  if (!status->is_object()) return std::nullopt;
  if (const auto vol = status->find("volume"); vol != status->end() && !vol->is_null()) {
    if (!vol->is_object() || !field(*vol, "level", rs.volumeLevel) || !field(*vol, "muted", rs.muted))
      return std::nullopt;
  }
  if (const auto apps = status->find("applications"); apps != status->end() && !apps->is_null()) {
    if (!apps->is_array()) return std::nullopt;
    for (const auto& a : *apps) {
      if (!a.is_object()) return std::nullopt;
      ReceiverApp app;
      if (!text(a, "appId", app.appId) || !text(a, "transportId", app.transportId) ||
          !text(a, "sessionId", app.sessionId) || !text(a, "statusText", app.statusText))
        return std::nullopt;
      rs.applications.push_back(std::move(app));
    }
  }
  return rs;
}

CastV2::CastV2(std::string appID, std::string ns, CustomHandler onCustom, Env env)
    : appID_(std::move(appID)),
      ns_(std::move(ns)),
      onCustom_(std::move(onCustom)),
      log_(env.log),
      clock_(*env.clock),
      conn_(env.log, *env.clock) {}

// The order matters: stop() closes the connection, which ends the loop that join() then waits for.
CastV2::~CastV2() {
  stop();
  join();
}

void CastV2::join() {
  common::SerialQueue* q;
  {
    std::lock_guard lk(mu_);
    q = receiver_.get();
  }
  // Waits without mu_, because the loop takes that mutex for each message and could not finish
  // while it was held here. On the receive task itself the wait would be for its own end, so it is
  // skipped.
  if (q && !q->isCurrent()) q->finish();
}

int64_t CastV2::nextReq() {
  std::lock_guard lk(mu_);
  return ++reqID_;
}

std::string CastV2::connect(const std::string& host, int port) {
  {
    std::lock_guard lk(mu_);
    if (connected_) return {};
  }
  if (std::string err = conn_.start(host, port); !err.empty()) return err;
  {
    std::lock_guard lk(mu_);
    if (done_) {
      // Stopped while dialling: nothing may stay open behind the caller's back.
      conn_.close();
      return "cast connection closed";
    }
    // Set in the same locked section as the done_ test, so a stop() on another thread either comes
    // before it and is seen above, or finds connected_ set and takes the full path.
    connected_ = true;
    receiver_ = std::make_unique<common::SerialQueue>("cast client receiver");
    receiver_->async([this] { receiveLoop(); });
  }
  return conn_.send(0, ojson{{"type", "CONNECT"}}, kSenderId, kReceiverId, kNsConnection);
}

std::string CastV2::launch(Clock::duration timeout) {
  const int64_t id = nextReq();
  const ojson payload = {{"type", "LAUNCH"}, {"requestId", id}, {"appId", appID_}};
  // The limit counts from the send: a reply can arrive before this thread gets back from it.
  const auto deadline = clock_.now() + timeout;
  if (std::string err = conn_.send(id, payload, kSenderId, kReceiverId, kNsReceiver); !err.empty()) return err;
  std::string transport;
  {
    std::unique_lock lk(mu_);
    waitUntil(clock_, cv_, lk, deadline, [&] { return done_ || launched_; });
    // Tested before launched_, so a stop during the wait wins even if the application came up as
    // well.
    if (done_) return "cast connection closed";
    if (!launched_) return "cast LAUNCH timed out";
    transport = transportID_;
  }
  return conn_.send(0, ojson{{"type", "CONNECT"}}, kSenderId, transport, kNsConnection);
}

std::string CastV2::sendCustom(const nlohmann::json& object) {
  const std::string transport = transportID();
  if (transport.empty()) return "no receiver session";
  // Invalid UTF-8 in a string is replaced instead of making dump() throw.
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log_("[cast->] ns=" + ns_ + " dst=" + transport + " len=" + std::to_string(text.size()));
  return conn_.send(0, RawPayload{text}, kSenderId, transport, ns_);
}

std::string CastV2::sendToApp(const nlohmann::ordered_json& payload, const char* ns) {
  const std::string transport = transportID();
  if (transport.empty()) return "no receiver session";
  return conn_.send(payload.value("requestId", int64_t(0)), payload, kSenderId, transport, ns);
}

std::string CastV2::load(const std::string& url, const std::string& contentType, const std::string& streamType,
                         const std::string& title) {
  // Tested before anything changes, so a refused load neither uses up a request id nor replaces
  // the hidden folder.
  if (transportID().empty()) return "no receiver session";
  if (const size_t host = url.find("://"); host != std::string::npos) {
    const size_t first = url.find('/', host + 3);
    const size_t last = url.rfind('/');
    if (first != std::string::npos && last > first + 1) {
      std::lock_guard lk(mu_);
      // A path of /abc/live.m3u8 hides "abc". A file directly under the root has no folder, and
      // hidden_ then keeps its earlier value.
      hidden_ = url.substr(first + 1, last - first - 1);
    }
  }
  // Built as JSON values, so a computer name with quotes or control characters still makes a valid LOAD.
  const ojson payload = {
      {"type", "LOAD"},
      {"requestId", nextReq()},
      {"autoplay", true},
      {"currentTime", 0},
      {"media",
       {{"contentId", url},
        {"streamType", streamType},
        {"contentType", contentType},
        {"metadata", {{"metadataType", 0}, {"title", title}}}}},
  };
  return sendToApp(payload, kNsMedia);
}

void CastV2::mediaGetStatus() {
  if (transportID().empty()) return;
  sendToApp(ojson{{"type", "GET_STATUS"}, {"requestId", nextReq()}}, kNsMedia);
}

double CastV2::volumeLevel() const {
  std::lock_guard lk(mu_);
  return lastVolume_;
}

void CastV2::setVolume(double level) {
  // JSON has no text for these; the host never sends them.
  if (!std::isfinite(level)) return;
  const int64_t id = nextReq();
  // The level goes out with six decimals, as receivers have always been sent it; every other part of the
  // text is a JSON value.
  char num[400];
  // The largest finite double prints as 309 digits, and with sign, point and six decimals it still
  // fits the buffer.
  std::snprintf(num, sizeof num, "%f", level);
  std::string text = ojson{{"type", "SET_VOLUME"}, {"requestId", id}}.dump();
  // Drops the closing brace so the volume can follow; id 7 at level 0.5 ends as
  // {"type":"SET_VOLUME","requestId":7,"volume":{"level":0.500000}}.
  text.pop_back();
  text += std::string(R"(,"volume":{"level":)") + num + "}}";
  conn_.send(id, RawPayload{text}, kSenderId, kReceiverId, kNsReceiver);
}

void CastV2::stop() {
  std::string session;
  bool dialling = false;
  {
    std::lock_guard lk(mu_);
    // Later calls return at once, even while the first is still in its grace wait.
    if (stopping_) return;
    stopping_ = true;
    if (!connected_) {
      // No receive loop is running yet, so done_ can be set right away; connect() reads it once
      // its dial returns.
      done_ = true;
      dialling = true;
    }
    session = sessionID_;
  }
  if (dialling) {
    // Ends a dial or handshake still in progress at once rather than at its limit: whoever stops may be
    // waiting for the connecting thread.
    cv_.notify_all();
    conn_.close();
    return;
  }
  if (!session.empty()) {
    const int64_t id = nextReq();
    const auto graceEnd = clock_.now() + kStopGrace;
    conn_.send(id, ojson{{"type", "STOP"}, {"requestId", id}, {"sessionId", session}}, kSenderId, kReceiverId,
               kNsReceiver);
    // Give the STOP time to leave before the link goes.
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lk(m);
    // Nothing notifies this private variable and its condition stays false, so this is a plain
    // wait on the client's clock. mu_ is free meanwhile, and the receive loop goes on handling
    // messages.
    waitUntil(clock_, never, lk, graceEnd, [] { return false; });
  }
  {
    std::lock_guard lk(mu_);
    // Set only after the grace, since the loop quits at the first message it receives once this is
    // true.
    done_ = true;
  }
  cv_.notify_all();
  conn_.close();
}

std::string CastV2::transportID() const {
  // Returns a copy made under the lock, because the receive thread may replace the string at any
  // moment.
  std::lock_guard lk(mu_);
  return transportID_;
}

std::string CastV2::sessionID() const {
  std::lock_guard lk(mu_);
  return sessionID_;
}

std::string CastV2::forLog(const std::string& payload) const {
  std::string hidden;
  {
    std::lock_guard lk(mu_);
    hidden = hidden_;
  }
  if (hidden.empty()) return payload;
  std::string out = payload;
  // The ellipsis takes three bytes in UTF-8, so the search resumes just past it.
  for (size_t at = 0; (at = out.find(hidden, at)) != std::string::npos; at += 3) out.replace(at, hidden.size(), "…");
  return out;
}

void CastV2::receiveLoop() {
  while (auto m = conn_.receive()) {
    {
      std::lock_guard lk(mu_);
      if (done_) break;
    }
    if (!m->has_payload_utf8()) continue;
    const std::string& payload = m->payload_utf8();
    const std::string& ns = m->namespace_();
    const std::string shown = forLog(payload);
    if (shown.size() <= 400) {
      log_("[cast<-] ns=" + ns + " " + shown);
    } else {
      // The length is that of the payload as received, which can differ from the masked text
      // shown.
      log_("[cast<-] ns=" + ns + " len=" + std::to_string(payload.size()) + " " + shown.substr(0, 400) + "…");
    }
    if (ns == kNsReceiver) {
      handleReceiverStatus(payload);
    } else if (ns == ns_) {
      const auto obj = nlohmann::json::parse(payload, nullptr, false);
      if (obj.is_object() && onCustom_) onCustom_(obj);
    } else if (ns == kNsMedia) {
      log_("[media] " + shown);
    }
  }
}

void CastV2::handleReceiverStatus(const std::string& payload) {
  const auto rs = parseReceiverStatus(payload);
  if (!rs) return;
  {
    std::lock_guard lk(mu_);
    // Other message types leave the stored volume alone, so a LAUNCH_ERROR does not reset it to 0.
    if (rs->type == "RECEIVER_STATUS") lastVolume_ = rs->volumeLevel.value_or(0);
    const ReceiverApp* ours = nullptr;
    for (const ReceiverApp& a : rs->applications) {
      if (a.appId != appID_) continue;
      if (!a.transportId.empty()) {
        ours = &a;
        break;
      }
      // Still starting: not addressable yet, but its session id is what a STOP must name if we give up.
      if (sessionID_.empty() && !a.sessionId.empty()) sessionID_ = a.sessionId;
    }
    if (ours) {
      // Only the first transport id wakes launch(); later statuses just refresh the ids. launched_
      // is set before transportID_, but the waiter needs mu_ to go on and so sees both. A status
      // that does not list the application leaves the ids as they were.
      if (transportID_.empty()) {
        launched_ = true;
        cv_.notify_all();
      }
      transportID_ = ours->transportId;
      sessionID_ = ours->sessionId;
    }
  }
  if (rs->type == "LAUNCH_ERROR") log_("[cast] LAUNCH_ERROR from sink: " + payload);
}

}  // namespace sidecar::castv2
