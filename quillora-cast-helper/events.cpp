/*
 * Builds the JSON events for the host and writes them as lines to a descriptor. The builder
 * functions only assemble objects; EventWriter::emit turns one into text through formatEvent,
 * which sorts and escapes it, and then sends the bytes under a lock.
 */
#include "events.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "sidecar_wire.h"

namespace sidecar {

std::string formatEvent(const Event& ev) {
  // An event that is not an object leaves this empty and is written as {}.
  Event sorted = Event::object();
  if (ev.is_object()) {
    std::vector<std::string> keys;
    for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());  // std::string compares as unsigned bytes
    // ordered_json keeps insertion order, so adding the keys sorted fixes their order in the
    // output.
    for (const std::string& k : keys) sorted[k] = ev.at(k);
  }
  // An indent of -1 keeps the dump on one line, and JSON escapes line feeds inside strings.
  std::string out = escapeMarkup(sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string escapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

namespace w = sidecar_wire;

Event errorEvent(const std::string& msg) { return {{w::kKind, w::event::kError}, {w::event::kMsgKey, msg}}; }
Event readyEvent() { return {{w::kKind, w::event::kReady}}; }
Event stateEvent(const std::string& ice) { return {{w::kKind, w::event::kState}, {w::event::kIceKey, ice}}; }
Event bweEvent(int64_t bps) { return {{w::kKind, w::event::kBwe}, {w::event::kBpsKey, bps}}; }
Event reachFailEvent(const std::string& reason) {
  return {{w::kKind, w::event::kReachFail}, {w::event::kMsgKey, reason}};
}

Event offerEvent(const std::string& sdp) {
  Event data = Event::object();
  data["type"] = "offer";
  data["sdp"] = sdp;
  return {{w::kKind, w::event::kOffer}, {w::key::kData, data}};
}

Event iceEvent(const std::string& candidate, const std::string* sdpMid, int sdpMLineIndex,
               const std::string* usernameFragment) {
  Event data = Event::object();
  data["candidate"] = candidate;
  // An absent value is written as null rather than left out, so the key is present either way.
  data["sdpMid"] = sdpMid ? Event(*sdpMid) : Event(nullptr);
  data["sdpMLineIndex"] = sdpMLineIndex >= 0 ? Event(sdpMLineIndex) : Event(nullptr);
  data["usernameFragment"] = usernameFragment ? Event(*usernameFragment) : Event(nullptr);
  return {{w::kKind, w::event::kIce}, {w::key::kData, data}};
}

void EventWriter::emit(const Event& ev) {
  const std::string line = formatEvent(ev);
  std::lock_guard lk(outMu_);
  size_t off = 0;
  // write() may take only part of the line, so the loop resumes at off.
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace sidecar
