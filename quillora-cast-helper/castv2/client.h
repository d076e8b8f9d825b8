#pragma once
// The sidecar's conversation with one Cast device over one Connection: the virtual connection to the
// platform receiver, launching a receiver application and learning its transport and session ids from the
// device's status, messages to that application (its own namespace, or the media namespace for LOAD), the
// device volume, and stopping the application at the end.
//
// Threads: connect() starts one receive thread, which is the only writer of the ids and the volume and on
// which the custom-message handler runs (a slow handler delays further device messages). Every other method
// may be called from any thread, the handler's included; stop() may be called any number of times and
// waits the STOP's 350 ms on the caller's thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "castv2/clock.h"
#include "castv2/connection.h"
#include "serial_queue.h"

namespace sidecar::castv2 {

inline constexpr char kSenderId[] = "sender-0";
inline constexpr char kReceiverId[] = "receiver-0";
inline constexpr char kNsConnection[] = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr char kNsHeartbeat[] = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr char kNsReceiver[] = "urn:x-cast:com.google.cast.receiver";
inline constexpr char kNsMedia[] = "urn:x-cast:com.google.cast.media";
// The Cast platform's public Default Media Receiver.
inline constexpr char kDefaultMediaReceiver[] = "CC1AD845";

struct ReceiverApp {
  std::string appId, transportId, sessionId, statusText;
};

// What is read of a receiver-namespace payload; other keys are ignored.
struct ReceiverStatus {
  std::string type;
  std::optional<double> volumeLevel;
  std::optional<bool> muted;
  std::vector<ReceiverApp> applications;
};

// None when the payload is not an object or a known key has the wrong type.
std::optional<ReceiverStatus> parseReceiverStatus(std::string_view payload);

// Where the client's lines go and the clock its limits run on.
struct ClientEnv {
  LogFn log = stderrLog();
  const Clock* clock = &Clock::steady();
};

class CastV2 {
 public:
  using CustomHandler = std::function<void(const nlohmann::json& object)>;
  using Env = ClientEnv;
  static constexpr std::chrono::milliseconds kStopGrace{350};

  CastV2(std::string appID, std::string ns, CustomHandler onCustom = {}, Env env = {});
  // Stops (see stop()) and waits for the receive task. Not from the receive task itself (a handler): the
  // owner lets the client go elsewhere, after join().
  ~CastV2();
  CastV2(const CastV2&) = delete;
  CastV2& operator=(const CastV2&) = delete;

  // The next request id, unique and increasing across threads; the first is 1.
  int64_t nextReq();
  // Starts the channel, the receive thread, and the virtual connection to the platform receiver. Returns the
  // error text, empty on success.
  std::string connect(const std::string& host, int port);
  // Asks the device to launch the application and waits for a status naming it with a transport id, then
  // opens the virtual connection to it. Errors: "cast connection closed" (stopped meanwhile), "cast LAUNCH
  // timed out".
  std::string launch(Clock::duration timeout);
  // A JSON object to the application on its namespace (keys in ascending order). "no receiver session"
  // before the application is known.
  std::string sendCustom(const nlohmann::json& object);
  // The URL's folder may hold a credential (the HLS token): the device's echoes of it are logged without it.
  std::string load(const std::string& url, const std::string& contentType, const std::string& streamType,
                   const std::string& title);
  // Asks the application for its media status when it is known; the answer is logged as "[media] ...".
  void mediaGetStatus();
  // The device volume from the last receiver status (0 when that status carried none).
  double volumeLevel() const;
  // Sends the level unchanged; errors are not reported.
  void setVolume(double level);
  // Once: stops the application we launched (by its session id; with none known nothing is sent, since a
  // bare STOP ends whatever the device is showing), waits 350 ms for the STOP to leave, then closes.
  void stop();
  // After stop(): waits until the receive task has ended, so that no handler still runs or holds what it
  // was given. Does nothing on the receive task itself.
  void join();

  std::string transportID() const;
  std::string sessionID() const;
  // The device's numeric address, once connected.
  std::string peerAddress() const { return conn_.peerAddress(); }

 private:
  void receiveLoop();
  std::string forLog(const std::string& payload) const;
  void handleReceiverStatus(const std::string& payload);
  std::string sendToApp(const nlohmann::ordered_json& payload, const char* ns);

  const std::string appID_;
  const std::string ns_;
  const CustomHandler onCustom_;
  const LogFn log_;
  const Clock& clock_;
  Connection conn_;
  // Runs the receive loop from a successful connect until the channel's queue closes.
  std::unique_ptr<common::SerialQueue> receiver_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t reqID_ = 0;
  bool connected_ = false;
  double lastVolume_ = 0;
  std::string transportID_;
  std::string sessionID_;
  std::string hidden_;  // the loaded URL's folder, kept out of the log
  bool launched_ = false;
  bool done_ = false;
  bool stopping_ = false;
};

}  // namespace sidecar::castv2
