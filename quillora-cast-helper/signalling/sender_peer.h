#pragma once
// The WebRTC sender as the receiver signalling sees it, and the log the signalling writes to in a session.
//
// Threads: the signalling calls these from its own thread and from the Cast client's receive thread, never
// from one of webrtcbin's, so waiting on the sender's promises here is safe.
#include <optional>
#include <string>

#include "castv2/connection.h"
#include "signalling/host_signalling.h"
#include "webrtc/webrtc_sender.h"

namespace sidecar::signalling {

class SenderPeer final : public OfferPeer {
 public:
  SenderPeer(WebRTCSender& sender, bool audio) : sender_(sender), audio_(audio) {}

  // None until the sender has set its local description.
  std::optional<std::string> localOffer() override;
  std::string setRemoteAnswer(const std::string& sdp) override;
  std::string addRemoteCandidate(const RemoteCandidate& c) override;
  bool hasAudio() const override { return audio_; }

 private:
  WebRTCSender& sender_;
  const bool audio_;
};

// Standard error, except that the offer's text (ICE credentials, DTLS fingerprint) goes only to a private
// log file, as in the relayed cast.
castv2::LogFn sessionLog();

}  // namespace sidecar::signalling
