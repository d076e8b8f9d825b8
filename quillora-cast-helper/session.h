#pragma once
// Session mode: one cast session per process. Control lines arrive on standard input, events leave on
// standard output, and the host's media frames come in over the Unix socket; the session ends once, by
// stop(), whichever task asks first.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control.h"
#include "events.h"
#include "media_socket.h"
#include "media_route.h"
#include "serial_queue.h"
#include "webrtc/webrtc_sender.h"

namespace sidecar {

namespace hls {
class Fallback;
}
namespace signalling {
class HostSignalling;
class SenderPeer;
}  // namespace signalling

// Fired once, waited for by any number of tasks.
class OneShot {
 public:
  void fire();
  void wait();
  bool fired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class Session {
 public:
  Session(int controlFd, EventWriter& out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // runSession: listens at socketPath, serves until stop(), removes the socket. The exit status: 0 after
  // a stop, 1 when the media socket (or the readers' wake-up) cannot be opened.
  int run(const std::string& socketPath);
  void handle(const CtrlMsg& m);
  void stop();
  // Runs stop on the control queue, for callers that must not block (webrtcbin's callbacks).
  void stopSoon();

  int fps() const { return fps_; }
  bool started() const { return started_; }

 private:
  void readControl();
  void acceptMedia();
  // Wakes the readers of the host's pipe and socket, so the session can join them.
  void wakeReaders();
  // The WebRTC start, or the HLS start when m.hls; returns the error text, empty on success.
  std::string startMedia(const CtrlMsg& m);
  std::string startHLS(const CtrlMsg& m);
  // With the Cast device's address: the sidecar reaches the device and signals with the receiver itself.
  void makeSignalling(const CtrlMsg& m);

  int controlFd_;
  EventWriter& out_;
  MediaListener listener_;
  int fps_ = 24;
  bool started_ = false;  // control queue only
  bool hlsMode_ = false;
  // The sender or packager that takes media frames once start has made one; none until then.
  std::atomic<MediaSink*> sink_{nullptr};
  // The WebRTC sender once start has made one; published for the stop sequence.
  std::unique_ptr<WebRTCSender> webrtc_;
  std::atomic<WebRTCSender*> sender_{nullptr};
  // The receiver signalling of a start line with castHost; after the sender, whose peer it uses, so it goes
  // first. Published for the stop sequence and the volume line.
  std::unique_ptr<signalling::SenderPeer> peer_;
  std::unique_ptr<signalling::HostSignalling> signalling_;
  std::atomic<signalling::HostSignalling*> signallingLive_{nullptr};
  // The HLS fallback when start asked for it; published once started, for stop() on any task.
  std::unique_ptr<hls::Fallback> hls_;
  std::atomic<hls::Fallback*> hlsLive_{nullptr};
  std::once_flag stopOnce_;
  OneShot done_;
  // Readable once the session stops: the control reader waits on it beside the host's pipe, which stays
  // open after a "stop" line.
  int wakeFd_ = -1;
  std::mutex connMu_;
  int conn_ = -1;              // the host's media connection while it is read; under connMu_
  bool readersWoken_ = false;  // under connMu_
  // The control lines are read on a thread of their own and handled, in order, on the control queue,
  // which also runs the stops asked for by tasks that must not block.
  std::thread controlReader_, media_;
  common::SerialQueue control_{"control"};
};

}  // namespace sidecar
