#pragma once
// A Cast device on loopback for tests: a TLS server with a certificate made at run time, speaking the
// Cast v2 framing, with a scriptable platform receiver (launch or refuse, statuses with or without a
// transport id, idle or running another application, GET_STATUS answered or not), a media application that
// takes LOAD, and a record of every message received. Each accepted connection has its own thread, which
// alone uses that connection's TLS state; sends from the test are queued to it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakecast {

enum class LaunchReply {
  Launch,  // the application runs and a RECEIVER_STATUS names it
  Refuse,  // LAUNCH_ERROR
  Ignore,  // no answer at all
};

struct Script {
  LaunchReply launch = LaunchReply::Launch;
  int refuseFirst = 0;       // launches answered with LAUNCH_ERROR before `launch` applies
  bool transportId = true;   // statuses list the launched application with its transportId
  std::string runningAppId;  // running before any launch; empty: the receiver is idle
  std::string runningSessionId = "other-session";
  bool answerGetStatus = true;         // receiver GET_STATUS gets a RECEIVER_STATUS
  std::optional<double> volume = 1.0;  // none: statuses carry no volume
  bool acceptLoad = true;              // LOAD gets MEDIA_STATUS (else LOAD_FAILED)
  bool completeTls = true;             // false: take the TCP connection, never answer the handshake
};

// One message as the device received it.
struct Message {
  int connection = 0;  // 1 for the first connection accepted
  std::string ns, source, destination;
  bool binary = false;
  std::string payload;  // payload_utf8 as received
  nlohmann::json json;  // the payload parsed, null when it is not JSON
  std::string type() const;
};

class FakeCastDevice {
 public:
  static constexpr char kNsHeartbeat[] = "urn:x-cast:com.google.cast.tp.heartbeat";
  static constexpr char kNsConnection[] = "urn:x-cast:com.google.cast.tp.connection";
  static constexpr char kNsReceiver[] = "urn:x-cast:com.google.cast.receiver";
  static constexpr char kNsMedia[] = "urn:x-cast:com.google.cast.media";

  explicit FakeCastDevice(Script script = {});
  ~FakeCastDevice();
  FakeCastDevice(const FakeCastDevice&) = delete;
  FakeCastDevice& operator=(const FakeCastDevice&) = delete;

  // Listens on host:port (0 picks a free port). False with err on failure.
  bool listen(const std::string& host = "127.0.0.1", uint16_t port = 0, std::string* err = nullptr);
  uint16_t port() const { return port_; }
  // SHA-256 of the certificate in DER form, as colon-separated upper-case hex pairs.
  std::string certificateSha256() const { return fingerprint_; }

  // How later messages are answered, and the volume; the running application stays (see setApplication).
  void setScript(const Script& s);
  // Called on the connection's thread after the device's own handling of each message.
  void onMessage(std::function<void(const Message&)> hook);

  std::vector<Message> received() const;
  std::vector<Message> received(const std::string& type) const;
  // Waits (real time, bounded) until pred holds for the messages received so far.
  bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForType(const std::string& type, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The contentId of the last LOAD taken.
  std::string loadedUrl() const;
  int connections() const;
  // Bytes taken on connections whose handshake the script never answers.
  size_t stalledBytes() const;
  // The latest connection was closed by the peer (or by closeConnection()).
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The receiver as the device sees it now.
  std::string runningAppId() const;
  std::string runningSessionId() const;
  std::string transportId() const;
  double volume() const;
  // Puts the receiver in this state without a launch (empty appId: idle); an empty transportId lists the
  // application as still starting. Nothing is sent until sendReceiverStatus().
  void setApplication(const std::string& appId, const std::string& sessionId, const std::string& transportId);

  // On the latest connection; dropped when there is none.
  void send(const std::string& ns, const std::string& source, const std::string& destination,
            const nlohmann::json& payload);
  void sendBinary(const std::string& ns, const std::string& source, const std::string& destination,
                  const std::string& bytes);
  // Bytes as they are, no framing added.
  void sendRaw(std::string bytes);
  void sendPing();
  void sendReceiverStatus(int64_t requestId = 0);
  // From the launched application to sender-0 on ns.
  void sendCustom(const std::string& ns, const nlohmann::json& payload);
  void closeConnection();
  // The latest connection reads nothing from now on (its TLS records pile up in the sockets); with
  // floodPings it also writes PINGs for as long as the link takes them.
  void stopReading(bool floodPings = false);
  void resumeReading();

  // A whole frame around a serialised STRING message, built independently of the code under test.
  static std::string frame(const std::string& ns, const std::string& source, const std::string& destination,
                           const std::string& payload);
  static std::string frameBody(const std::string& body);

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  void handle(Conn& c, const Message& m);
  nlohmann::json receiverStatusLocked(int64_t requestId) const;
  void queue(Conn& c, std::string bytes);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::function<void(const Message&)> hook_;
  std::vector<Message> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::string loadedUrl_;
  size_t stalledBytes_ = 0;
  std::string appId_, sessionId_, transportId_;
  double volume_ = 1.0;
  bool volumeKnown_ = true;
  int launches_ = 0;

  void* ctx_ = nullptr;  // SSL_CTX
  std::string fingerprint_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace fakecast
