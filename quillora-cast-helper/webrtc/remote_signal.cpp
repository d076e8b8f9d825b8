/*
 * Turns the relayed JSON into checked values in two stages: the parse functions judge form alone,
 * and candidateMLine later holds a candidate against the offer's text. Malformed JSON comes back
 * as a discarded value instead of an exception, so callers learn of bad input from an empty
 * optional.
 */
#include "webrtc/remote_signal.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "webrtc/sdp_edit.h"

namespace sidecar {

std::optional<std::string> parseAnswer(std::string_view data, std::string& err) {
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  // The order of the tests matters: on a const json object, operator[] with a missing key is
  // undefined, so contains() has to come first.
  if (j.is_discarded()) {
    err = "not valid JSON";
  } else if (!j.is_object()) {
    err = "not a session description object";
  } else if (!j.contains("sdp") || !j["sdp"].is_string()) {
    err = "sdp missing or not a string";
  } else if (!j.contains("type") || j["type"] != "answer") {
    // A type of another JSON kind, such as a number, also compares unequal and ends here.
    err = "type is not \"answer\"";
  } else {
    return j["sdp"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<RemoteCandidate> parseCandidate(std::string_view data) {
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  RemoteCandidate c;
  if (auto it = j.find("candidate"); it != j.end() && it->is_string()) c.candidate = it->get<std::string>();
  // A missing or non-string candidate has left the text empty, so this one test covers those cases
  // and "".
  if (c.candidate.empty()) return std::nullopt;
  if (auto it = j.find("sdpMid"); it != j.end() && it->is_string()) c.sdpMid = it->get<std::string>();
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      if (u > uint64_t(INT64_MAX)) return std::nullopt;  // beyond any offer, and beyond int64
      c.sdpMLineIndex = int64_t(u);
    } else if (it->is_number_integer()) {
      // The parser stores non-negative integers as unsigned, so negative ones land here;
      // candidateMLine refuses them when it has to go by the index.
      c.sdpMLineIndex = it->get<int64_t>();
    } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
               std::fabs(it->get<double>()) < 1e15) {
      // 1.0 becomes 1 while 1.5 is refused; below 1e15 the conversion to int64 is exact.
      c.sdpMLineIndex = int64_t(it->get<double>());
    } else {
      return std::nullopt;
    }
  }
  return c;
}

std::optional<int> candidateMLine(const RemoteCandidate& c, std::string_view offerSdp) {
  // A mid that matches no section ends the search: the index is not tried as a fallback.
  if (c.sdpMid) return sdp::mLineIndexOfMid(offerSdp, *c.sdpMid);
  if (c.sdpMLineIndex && *c.sdpMLineIndex >= 0 && *c.sdpMLineIndex < sdp::mLineCount(offerSdp))
    return int(*c.sdpMLineIndex);
  return std::nullopt;
}

}  // namespace sidecar
