#pragma once
// The words the host and the cast sidecar exchange across the process line: the sidecar's command-line
// option, the control lines the host writes to its standard input and the event lines it writes back. Both
// sides spell them from here, so a renamed key cannot leave one side listening for the other's old word.
// Plain character constants, no Qt: the sidecar includes it too.

namespace sidecar_wire {

// The option (given as --media-socket <path>) that names the Unix socket the host connects to for media
// frames.
inline constexpr char kMediaSocketOption[] = "media-socket";

// Every control and event line is a JSON object whose kind is under this key.
inline constexpr char kKind[] = "t";

// Control line kinds (host to sidecar).
namespace control {
inline constexpr char kStart[] = "start";
inline constexpr char kAnswer[] = "answer";
inline constexpr char kIce[] = "ice";
inline constexpr char kStop[] = "stop";
inline constexpr char kVolume[] = "volume";
}  // namespace control

// Control line keys.
namespace key {
inline constexpr char kToken[] = "token";
inline constexpr char kFps[] = "fps";
inline constexpr char kLegacy[] = "legacy";
inline constexpr char kLanIP[] = "lanIP";
inline constexpr char kAudio[] = "audio";
inline constexpr char kComputer[] = "computer";
inline constexpr char kLevel[] = "level";
inline constexpr char kCastHost[] = "castHost";
inline constexpr char kCastPort[] = "castPort";
inline constexpr char kAppID[] = "appID";
inline constexpr char kHls[] = "hls";
inline constexpr char kData[] = "data";  // also in the "offer" and "ice" events
}  // namespace key

// Event line kinds (sidecar to host) and their keys.
namespace event {
inline constexpr char kError[] = "error";
inline constexpr char kReady[] = "ready";
inline constexpr char kState[] = "state";
inline constexpr char kBwe[] = "bwe";
inline constexpr char kReachFail[] = "reachfail";
inline constexpr char kOffer[] = "offer";
inline constexpr char kIce[] = "ice";

inline constexpr char kMsgKey[] = "msg";  // "error" and "reachfail"
inline constexpr char kIceKey[] = "ice";  // "state": the ICE connection state's name
inline constexpr char kBpsKey[] = "bps";  // "bwe"

inline constexpr char kIceConnected[] = "connected";
inline constexpr char kIceFailed[] = "failed";
}  // namespace event

// The reasons of a "reachfail".
namespace reachfail {
inline constexpr char kConnect[] = "connect";
inline constexpr char kLaunch[] = "launch";
inline constexpr char kNoAnswer[] = "noanswer";
}  // namespace reachfail

// The Cast port when the start line names none.
inline constexpr int kDefaultCastPort = 8009;

}  // namespace sidecar_wire
