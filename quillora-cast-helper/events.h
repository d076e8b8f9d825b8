#pragma once
// Event lines: the JSON objects the sidecar writes to its standard output, one per line. The top-level
// keys stand in byte order, a nested `data` object keeps the order it was built in, and <, > and & are
// escaped so a line can be pasted into a page without turning into markup.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sidecar {

using Event = nlohmann::ordered_json;

// One complete line, line feed included. Invalid UTF-8 in strings becomes U+FFFD rather than an error.
std::string formatEvent(const Event& ev);
// Writes <, > and & inside JSON strings as \u003c, \u003e and \u0026, so text shown in a page cannot become
// markup. Outside strings JSON has none of them, so a byte replacement is exact.
std::string escapeMarkup(std::string_view json);

// The events this program writes; no other `t` is ever produced.
Event errorEvent(const std::string& msg);
Event readyEvent();
Event stateEvent(const std::string& ice);
Event bweEvent(int64_t bps);
Event reachFailEvent(const std::string& reason);
Event offerEvent(const std::string& sdp);
// sdpMid and usernameFragment may be absent (null); sdpMLineIndex is null when negative.
Event iceEvent(const std::string& candidate, const std::string* sdpMid, int sdpMLineIndex,
               const std::string* usernameFragment);

// The session's writer (`out` with `outMu`): each line is one write, so lines from different tasks never
// interleave. Write errors are ignored: a host that stopped reading loses its events, nothing more.
class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  void emit(const Event& ev);

 private:
  int fd_;
  std::mutex outMu_;
};

}  // namespace sidecar
