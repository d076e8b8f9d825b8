#pragma once
// Text edits of the offer that the WebRTC stack writes, so the receiver sees what the cast promises:
// the H.264 profile in the fmtp line (not in the caps, where it would refuse a High stream), the Opus
// parameters, retransmission and congestion feedback for the video, and the track and stream ids.
#include <optional>
#include <string>
#include <string_view>

namespace sidecar::sdp {

inline constexpr int kVideoPayloadType = 102;
inline constexpr int kAudioPayloadType = 111;
inline constexpr char kVideoFmtp[] = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr char kAudioFmtp[] = "minptime=10;useinbandfec=1;stereo=1";
inline constexpr char kStreamId[] = "quillora";
inline constexpr char kVideoTrackId[] = "video";
inline constexpr char kAudioTrackId[] = "audio";
// The transport-wide sequence number header extension and the id this sender gives it.
inline constexpr char kTwccUri[] = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTwccExtensionId = 3;

// The offer with the edits above; lines end in CRLF. Media sections other than audio and video, and
// every line the edits do not concern, pass unchanged.
std::string editOffer(std::string_view sdp);

// The number of m-lines: a candidate's sdpMLineIndex must be below it.
int mLineCount(std::string_view sdp);
// The index of the m-section whose a=mid is mid.
std::optional<int> mLineIndexOfMid(std::string_view sdp, std::string_view mid);
// The a=mid and the a=ice-ufrag of the m-section at index (the ufrag may stand at session level).
std::optional<std::string> midAt(std::string_view sdp, int index);
std::optional<std::string> ufragAt(std::string_view sdp, int index);

}  // namespace sidecar::sdp
