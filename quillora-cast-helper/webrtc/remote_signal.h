#pragma once
// The receiver's answer and candidates as the host relays them: the `data` of "answer" and "ice" control
// lines, in the WebRTC standard's description and candidate-init forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// The answer's SDP text, or none with err set (the object, its "sdp" string and an "answer" type are required).
std::optional<std::string> parseAnswer(std::string_view data, std::string& err);

struct RemoteCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int64_t> sdpMLineIndex;  // any integer the sender gave; checked against the offer later
};
// None when data is no object, has no candidate text, or carries a line index that is not an integer.
std::optional<RemoteCandidate> parseCandidate(std::string_view data);

// The m-line a candidate belongs to in an offer of mLines sections: by sdpMid when it is given (it must
// name one of them), else by sdpMLineIndex, which must lie inside the offer.
std::optional<int> candidateMLine(const RemoteCandidate& c, std::string_view offerSdp);

}  // namespace sidecar
