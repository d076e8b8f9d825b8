#pragma once
// The session's HLS fallback: when the product's receiver application is out of reach, the host's media
// is served as live HLS from this process and the Cast device plays it in a media receiver (the Default
// Media Receiver unless the start line names another). It launches the receiver with retries, reports
// "connected" so the host starts sending media, waits for the first segments, LOADs the playlist and then
// polls the media status for a minute.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "control.h"
#include "events.h"
#include "hls/packager.h"
#include "hls/segment_server.h"
#include "serial_queue.h"

namespace sidecar::hls {

inline constexpr const char* kDefaultMediaReceiver = "CC1AD845";

// What the fallback needs of a Cast v2 client; one per connection attempt.
class CastLink {
 public:
  virtual ~CastLink() = default;
  // Each returns the error text, empty on success.
  virtual std::string connect(const std::string& host, int port) = 0;
  virtual std::string launch(std::chrono::milliseconds limit) = 0;
  virtual std::string load(const std::string& url, const std::string& contentType, const std::string& streamType,
                           const std::string& title) = 0;
  virtual void mediaGetStatus() = 0;
  virtual void setVolume(double level) = 0;
  // The device's numeric address as connect() reached it: the one peer the segment server answers.
  virtual std::string peerAddress() const = 0;
  // Ends the attempt; tells the device to stop only an application this link launched.
  virtual void stop() = 0;
};
using CastLinkFactory = std::function<std::unique_ptr<CastLink>(const std::string& appID)>;

// Links over Cast v2 (TLS to the device), with no custom namespace: the media receiver is driven through
// the standard media namespace only.
CastLinkFactory castV2Links();

class Fallback {
 public:
  Fallback(EventWriter& out, CastLinkFactory makeLink);
  ~Fallback();
  Fallback(const Fallback&) = delete;
  Fallback& operator=(const Fallback&) = delete;

  // Listens, names the playlist and starts the cast task; the error text, empty on success.
  std::string start(const CtrlMsg& m);
  MediaSink& sink() { return packager_; }
  // Volume for the launched receiver; nothing before it has launched.
  void setVolume(double level);
  // Stops the device's receiver (when we launched it) and the HTTP listener, ends every wait, and returns
  // once the fallback's tasks have ended. Not from those tasks.
  void stop();

 private:
  void runCast(std::string url, CtrlMsg m);
  // Waits up to d; true when stop() came first.
  bool stopped(std::chrono::milliseconds d);
  // The link of the attempt in progress, so that stop() can cut short a launch that is still waiting.
  std::shared_ptr<CastLink> attempt();

  EventWriter& out_;
  CastLinkFactory makeLink_;
  Packager packager_;
  SegmentServer server_{packager_};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::shared_ptr<CastLink> current_;  // under mu_
  std::atomic<bool> launched_{false};  // current_ is the launched receiver's link
  // The cast task (launch tries, the wait for segments, LOAD), then the status polls; made by start().
  std::unique_ptr<common::SerialQueue> queue_;
  common::Timer statusPoll_;  // the queue's alone
  int statusPolls_ = 0;       // the queue's alone
};

}  // namespace sidecar::hls
