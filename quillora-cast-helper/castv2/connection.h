#pragma once
// One TLS link to a Cast device's port: framed CastMessages both ways, heartbeat pings answered here, and
// a queue of five that hands every other received message to the client.
//
// One I/O thread owns the SSL object for its whole life: it reads, answers pings and writes the frames that
// send() queues, so no two threads ever touch the TLS state at once and a frame is always written whole.
// Cast devices present self-signed certificates, so there is no chain to check; the certificate's SHA-256
// fingerprint is logged once per connection instead, which is what a user can compare by hand.
#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "castv2/cast_message.pb.h"
#include "castv2/clock.h"

namespace sidecar::castv2 {

// Where the link's free-text lines go (one line per call, no line feed); the program writes them to
// standard error.
using LogFn = std::function<void(const std::string&)>;
LogFn stderrLog();

// A pre-built JSON text sent as the payload unchanged (after a validity check).
struct RawPayload {
  std::string text;
};

class Connection {
 public:
  static constexpr size_t kQueueCapacity = 5;
  // Covers the TCP dial and the TLS handshake together, so a device that accepts and then stalls cannot
  // hold a session up for longer.
  static constexpr std::chrono::seconds kDialTimeout{3};
  static constexpr std::chrono::seconds kKeepAlive{30};
  // Frames waiting to be written (the client's and the heartbeat answers together). At either limit send()
  // refuses and the reader stops reading (until the queue has drained to half), so a device that sends
  // without reading cannot make us buffer its answers without end; one that keeps reading paused this long
  // in all, without taking a queue's worth of bytes meanwhile, is dropped, as if it had gone.
  static constexpr size_t kWriteQueueFrames = 64;
  static constexpr size_t kWriteQueueBytes = 256 * 1024;
  static constexpr std::chrono::seconds kWriteStallLimit{10};

  explicit Connection(LogFn log = stderrLog(), const Clock& clock = Clock::steady());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials addr:port (a host name or an IPv4 literal) and shakes hands; on success the I/O thread runs.
  // Already connected: nothing to do. Returns the error text, empty on success.
  std::string start(const std::string& addr, int port);
  // Queues one message for the I/O thread; requestID is only for the reader of a debug log. The error text
  // says why nothing was queued (the payload does not encode, the write queue is full, or the link is
  // down). A frame accepted shortly before the link breaks may still be lost, as on any TCP link.
  std::string send(int64_t requestID, const nlohmann::json& payload, const std::string& sourceID,
                   const std::string& destinationID, const std::string& ns);
  std::string send(int64_t requestID, const nlohmann::ordered_json& payload, const std::string& sourceID,
                   const std::string& destinationID, const std::string& ns);
  std::string send(int64_t requestID, const RawPayload& payload, const std::string& sourceID,
                   const std::string& destinationID, const std::string& ns);
  // The next received message (pings never appear); waits while the queue is empty. None once closed.
  std::optional<CastMessage> receive();
  // Shuts the socket, joins the I/O thread, then frees the TLS state; closes the queue once. Any thread,
  // any number of times. A message the reader is holding for room in the queue is dropped.
  void close();
  bool connected() const;
  // The device's numeric address as this link reached it, empty before a successful start().
  std::string peerAddress() const;

 private:
  std::string dial(const std::string& addr, int port, Clock::time_point deadline, int& fd);
  std::string handshake(int fd, Clock::time_point deadline, SSL_CTX*& ctx, SSL*& ssl);
  bool waitIo(int fd, short events, Clock::time_point deadline);
  std::string sendText(const std::string& text, const std::string& sourceID, const std::string& destinationID,
                       const std::string& ns);
  // The I/O thread's loop, one step a function: take what send() queued, read and answer pings, hand a
  // message to the client, write, then wait for the socket or a wake-up.
  struct IoState;
  void ioLoop();
  bool takeSends(IoState& st);
  bool takeFrames(IoState& st);
  bool readingPaused(IoState& st);
  bool readAvailable(IoState& st);
  void handOverHeld(IoState& st);
  bool writePending(IoState& st);
  bool waitForWork(IoState& st);
  void endLink(IoState& st);
  void wake();
  bool writeQueueFullLocked() const { return pendingFrames_ >= kWriteQueueFrames || pendingBytes_ >= kWriteQueueBytes; }

  LogFn log_;
  const Clock& clock_;
  int wakeFd_ = -1;  // eventfd: new sends, room in the queue, close
  int fd_ = -1;      // written under mu_ once the I/O thread runs (it aborts a stalled link itself)
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;  // the I/O thread's alone once it runs
  std::thread io_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::string peerAddress_;
  bool closing_ = false;
  bool ioEnded_ = false;  // the link broke (or the device misbehaved): nothing more is sent or received
  bool queueClosed_ = false;
  std::deque<std::string> out_;  // whole frames waiting for the I/O thread
  // Every frame not yet written whole: those in out_ and those the I/O thread has taken or made itself.
  size_t pendingFrames_ = 0;
  size_t pendingBytes_ = 0;
  std::deque<CastMessage> queue_;
  bool readerWaiting_ = false;  // the I/O thread holds a message until the queue has room
};

}  // namespace sidecar::castv2
