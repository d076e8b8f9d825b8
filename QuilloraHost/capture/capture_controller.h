#pragma once
// One screen capture stream with its moving lens: the region of one display that follows the caret, the
// pointer, the whole display or the phone's pan, at the phone's zoom. Frames come out as JPEG bytes (the
// phone's screen view, the browser cast) or raw BGRA frames (the direct cast's encoder). Every change of
// the lens is published as a TVLens with a sequence number, so pointing at a frame maps back to the region
// that frame showed.
//
// All work runs on the controller's own serial queue ("quillora.tv", the capture queue); callbacks are called
// there and the owner hops to its own queue. The public controls may be called from any thread and hop to
// the capture queue, except pointAt, which runs on the main queue, as it moves the pointer through the event
// sink; lens(), currentSeq() and isManualFollow() may be called from any thread.
#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/serial_queue.h"
#include "capture/caret_locator.h"
#include "capture/frame_coder.h"
#include "capture/lens_geometry.h"
#include "capture/lens_history.h"
#include "capture/privacy_mask.h"
#include "capture/stream_watchdog.h"
#include "capture/tv_lens.h"
#include "platform/screen_grabber.h"

namespace platform {
class CaretSource;
class Desktop;
class DisplaySource;
}  // namespace platform

namespace capture {

struct EncodedFrame {
  QByteArray jpeg;
  int64_t grabbedAt = 0;  // base::mainQueue().now() clock, nanoseconds
};

struct CaptureDeps {
  // Moves the pointer, on the main queue. Null: the desktop's event sink, which all input is posted through.
  std::function<void(QPointF)> warpPointer;
  // Tests: run the controller's queue on the main queue, so the manual clock drives its ticks.
  bool onMainQueue = false;
  // What no frame may show. Null: the one the host's windows publish to.
  const PrivacyMask* mask = nullptr;
};

class CaptureController {
 public:
  using FrameHandler = std::function<void(const EncodedFrame&)>;
  using SampleHandler = std::function<void(const platform::ScreenFrame&)>;
  using StateHandler = std::function<void(const TVLens&, std::optional<QPointF> pointerInLens)>;

  // The largest output side accepted; larger requests are capped before any buffer is sized.
  static constexpr int kMaxOutputSide = LensGeometry::kMaxOutputSide;
  static constexpr int kMinOutputSide = LensGeometry::kMinOutputSide;

  // The desktop's grabber, displays, caret and input; it outlives the controller.
  explicit CaptureController(platform::Desktop& desktop, CaptureDeps deps = {});
  ~CaptureController();
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;

  // Starts or restarts capture. zoom <= 0 selects the native detent. When both handlers are given only the
  // sample handler receives frames.
  void start(int64_t w, int64_t h, double zoom, TVFollow follow, FrameHandler onFrame, SampleHandler onSample = {});
  void stop();
  void setFollow(TVFollow mode);
  void setZoom(double zoom);
  void setPan(double dx, double dy);
  // Main queue: the pointer moves at once (before an input event posted next), the lens follows later.
  void exitManualToCursor();
  // Moves the pointer at once to (x, y), fractions of the region of the lens with that sequence number
  // (0: the current lens), and freezes the lens where it is. False when that lens has no region.
  bool pointAt(double x, double y, int64_t seq);

  TVLens lens(int64_t seq) const;
  int64_t currentSeq() const;
  bool isManualFollow() const { return manualFollow_.load(std::memory_order_acquire); }

  // Set and cleared by the owner on its own queue; called on the capture queue.
  void setOnState(StateHandler h);
  void setOnStartFailed(std::function<void()> h);

 private:
  struct Inbox;

  void startOnCaptureQueue(int64_t w, int64_t h, double zoom, TVFollow follow, FrameHandler onFrame,
                           SampleHandler onSample);
  void stopOnCaptureQueue();
  void startFailedOnCaptureQueue();
  void noteUnsharedOnCaptureQueue(const QString& showing);

  // The lens: where it is, its publishing, the manual follow.
  QRectF focusRegionOnCaptureQueue();
  void refocusOnCaptureQueue();
  void publishLensOnCaptureQueue(bool regionChanged);
  QPointF pointerGlobalOnCaptureQueue() const;
  std::optional<QPointF> caretLocalOnCaptureQueue();
  // After any change of the follow mode, the pan centre or the display.
  void noteFollowOnCaptureQueue();
  static void warpOnMain(const std::function<void(QPointF)>& warp, QPointF target);

  // The stream: its frames, the tracking tick and the restarts.
  platform::ScreenStreamConfig streamConfigOnCaptureQueue(const QRectF& source) const;
  void frameOnCaptureQueue(uint64_t streamGen, platform::ScreenFrame frame);
  void streamStoppedOnCaptureQueue(uint64_t streamGen);
  void tickOnCaptureQueue();
  void restartOnCaptureQueue();  // on the display under the pointer, with the same settings
  bool fedOnCaptureQueue() const { return frameHandler_ || sampleHandler_; }
  // Seconds on the capture queue's clock (the manual clock when the queue runs on the main queue).
  double now() const;

  CaptureDeps deps_;
  platform::ScreenGrabber& grabber_;
  platform::DisplaySource& displays_;

  // On the capture queue.
  LensGeometry geo_;
  double mainDisplayHeight_ = 0;
  QString currentName_;          // of the captured display
  bool unsharedLogged_ = false;  // for the pointer's current stay on a display no stream can show
  int stateTicks_ = 0;
  std::unique_ptr<platform::ScreenStream> stream_;
  uint64_t streamGen_ = 0;  // frames and stop reports of an earlier stream carry an older one
  StreamWatchdog watchdog_;
  FrameHandler frameHandler_;
  SampleHandler sampleHandler_;
  base::Timer panTimer_;
  CaretLocator caret_;
  FrameCoder coder_;
  std::vector<QRect> covered_;  // the pixels the mask filled in the last frame that went out
  int64_t maskSeen_ = 0;        // the mask's change the stream was last asked to show

  // What the main queue knows of manual follow: exitManualToCursor reads and ends it there while the capture
  // queue publishes it. Written under manualLock_, read without it by isManualFollow.
  std::atomic<bool> manualFollow_{false};
  mutable std::mutex manualLock_;
  QPointF manualTarget_;   // global, under manualLock_
  int leavesPending_ = 0;  // exits asked for on the main queue that the capture queue has not made; under manualLock_

  LensHistory lenses_;

  // The owner sets and clears them on its queue while the capture queue calls them.
  mutable std::mutex handlersLock_;
  StateHandler onState_;
  std::function<void()> onStartFailed_;

  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<base::SerialQueue> queue_;
};

}  // namespace capture
