/*
 * Adapts the WebRTC sender to the interface the signalling works against, turning an empty
 * description into none and a refused candidate into error text, and builds the session's log
 * function.
 */
#include "signalling/sender_peer.h"

#include <unistd.h>

#include "webrtc/sdp_log.h"

namespace sidecar::signalling {

std::optional<std::string> SenderPeer::localOffer() {
  std::string sdp = sender_.localDescription();
  if (sdp.empty()) return std::nullopt;
  return sdp;
}

std::string SenderPeer::setRemoteAnswer(const std::string& sdp) { return sender_.setRemoteAnswer(sdp); }

std::string SenderPeer::addRemoteCandidate(const RemoteCandidate& c) {
  sidecar::RemoteCandidate rc{c.candidate, c.sdpMid, std::nullopt};
  if (c.sdpMLineIndex) rc.sdpMLineIndex = *c.sdpMLineIndex;
  return sender_.addRemoteCandidate(rc) ? std::string() : std::string("candidate refused");
}

// The two markers must match the text HostSignalling::sendOffer() logs, byte for byte; otherwise
// the offer falls through to the plain log on standard error.
castv2::LogFn sessionLog() {
  return [plain = castv2::stderrLog()](const std::string& line) {
    static constexpr std::string_view kHead = "[cast] OFFER SDP >>>\n", kTail = "\n<<< END OFFER";
    if (line.size() >= kHead.size() + kTail.size() && line.starts_with(kHead) && line.ends_with(kTail)) {
      logOfferSdp(STDERR_FILENO, line.substr(kHead.size(), line.size() - kHead.size() - kTail.size()));
    } else {
      plain(line);
    }
  };
}

}  // namespace sidecar::signalling
