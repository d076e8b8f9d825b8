#pragma once
// The sidecar's own signalling with the receiver application, used when the host names the Cast device:
// once every local candidate is gathered it reaches the device, launches the receiver application, sends
// the whole offer on the application's namespace (at once on "ready", else after 2 s, again every 12 s)
// until an answer is accepted or 45 s have passed, and feeds the receiver's answer and candidates back into
// the peer connection. It knows the peer connection only through OfferPeer, and time only through the
// Clock, so it runs the same against the media stack or a stand-in, on real or hand-driven time.
//
// Threads: the connect, the launch and the offer's timing run as tasks of a serial queue of its own, on the
// Clock; receiver messages are handled on the Cast client's receive thread; stop() and setVolume() may be
// called from any thread but the receive thread (stop() waits the STOP's grace on its caller's thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "castv2/client.h"
#include "castv2/clock.h"
#include "events.h"
#include "serial_queue.h"
#include "sidecar_wire.h"

namespace sidecar::signalling {

// A candidate from the receiver, as it is handed to the peer connection (no username fragment is sent).
struct RemoteCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
};

// What the signalling needs of the WebRTC sender.
class OfferPeer {
 public:
  virtual ~OfferPeer() = default;
  // The current local description's SDP, the offer with every candidate gathered so far; none while
  // there is no peer connection.
  virtual std::optional<std::string> localOffer() = 0;
  // Sets the remote description of type answer; the error text, empty when it was taken.
  virtual std::string setRemoteAnswer(const std::string& sdp) = 0;
  // Adds one remote candidate; the error text, empty when it was taken.
  virtual std::string addRemoteCandidate(const RemoteCandidate& c) = 0;
  // The session sends sound, so the television must not stay silent.
  virtual bool hasAudio() const = 0;
};

// From the start line and the build's settings.
struct Config {
  std::string castHost;
  int64_t castPort = 0;  // 0: the Cast default, 8009
  std::string appID;
  std::string ns;  // the receiver application's namespace
  std::string token;
  std::string computer;
};

struct Env {
  castv2::LogFn log = castv2::stderrLog();
  const castv2::Clock* clock = &castv2::Clock::steady();
  std::function<void(const Event&)> emit;
  // The session's stop sequence; called from the signalling thread after a "reachfail".
  std::function<void()> stopSession;
};

// The number of m-lines in an SDP text: the range a remote candidate's line index must fall in.
int countMediaLines(const std::string& sdp);

// "[cast] ANSWER accepted: " and what follows it: the answer's m-lines and its a=recvonly or a=inactive
// lines, trimmed, joined with " | ".
std::string answerSummary(const std::string& sdp);

class HostSignalling {
 public:
  static constexpr std::chrono::seconds kLaunchLimit{8};
  static constexpr std::chrono::seconds kFirstOfferDelay{2};
  static constexpr std::chrono::seconds kResend{12};
  static constexpr std::chrono::seconds kAnswerLimit{45};
  static constexpr int kDefaultCastPort = sidecar_wire::kDefaultCastPort;

  enum class Phase { WaitingForGathering, Connecting, Launching, Offering, Answered, Ended };

  HostSignalling(OfferPeer& peer, Config cfg, Env env);
  // Stops (see stop()) and joins (see join()). Not from the signalling queue or the receive task.
  ~HostSignalling();
  HostSignalling(const HostSignalling&) = delete;
  HostSignalling& operator=(const HostSignalling&) = delete;

  // Starts the signalling thread; it waits for gatheringComplete() before it reaches the device.
  void start();
  // The sender's ICE gathering has finished: the local description now holds every candidate.
  void gatheringComplete();
  // The host's volume line: sent unchanged once the Cast client exists, else nothing.
  void setVolume(double level);
  // Ends the offer loop and stops the Cast client (the application we launched is stopped); once.
  void stop();
  // After stop(): waits for the signalling queue (nothing, when called on it) and lets the Cast client go
  // once its receive task has ended. For a process that ends without destroying this.
  void join();

  Phase phase() const;
  bool answered() const { return answered_.load(); }

 private:
  void reachWhenGathered();
  // The tasks of the signalling queue: reach the device and launch; the first offer (at 2 s, or at once on
  // "ready"); the re-send every 12 s and the 45 s limit, both counted from the first send; the end.
  void reachOnSignalling();
  void firstOfferOnSignalling();
  void resendOnSignalling();
  void giveUpOnSignalling();
  void endOnSignalling();
  void sendOffer();
  void onReceiverMsg(const nlohmann::json& msg);
  void onAnswer(const nlohmann::json& data);
  void onCandidate(const nlohmann::json& data);
  void ensureAudible();
  void reachFail(const char* reason);
  std::shared_ptr<castv2::CastV2> client() const;

  OfferPeer& peer_;
  const Config cfg_;
  const Env env_;
  const castv2::Clock& clock_;

  mutable std::mutex mu_;
  Phase phase_ = Phase::WaitingForGathering;
  bool gathered_ = false;
  bool reachQueued_ = false;
  bool ready_ = false;
  bool offerSent_ = false;
  bool offerDone_ = false;
  bool stopped_ = false;
  bool offerLogged_ = false;                         // signalling queue only
  common::Timer firstOffer_, resend_, answerLimit_;  // signalling queue only
  std::atomic<bool> answered_{false};
  std::shared_ptr<castv2::CastV2> cast_;
  // Runs the connect, the launch and the offer loop; made by start().
  std::unique_ptr<common::SerialQueue> queue_;
};

}  // namespace sidecar::signalling
