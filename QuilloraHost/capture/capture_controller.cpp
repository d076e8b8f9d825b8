#include "capture/capture_controller.h"

#include <cmath>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

namespace capture {

namespace {

constexpr base::Duration kFirstTick = base::seconds(0.2);
constexpr base::Duration kTickInterval = base::seconds(1.0 / 30.0);

}  // namespace

// Grabber callbacks reach the queue through here, so that none arrives once the controller is going away.
struct CaptureController::Inbox {
  std::mutex mu;
  base::SerialQueue* queue = nullptr;
  void post(base::Task t) {
    std::lock_guard lk(mu);
    if (queue) queue->async(std::move(t));
  }
};

CaptureController::CaptureController(platform::Desktop& desktop, CaptureDeps deps)
    : deps_(std::move(deps)),
      grabber_(desktop.grabber()),
      displays_(desktop.displays()),
      caret_(desktop.caret()),
      inbox_(std::make_shared<Inbox>()),
      queue_(std::make_unique<base::SerialQueue>("quillora.tv", deps_.onMainQueue
                                                                    ? base::SerialQueue::Runs::onMainQueue
                                                                    : base::SerialQueue::Runs::onOwnThread)) {
  inbox_->queue = queue_.get();
  if (!deps_.mask) deps_.mask = &PrivacyMask::shared();
  if (!deps_.warpPointer) {
    deps_.warpPointer = [&sink = desktop.input()](QPointF to) {
      sink.warpPointer(to);
      sink.settle();
    };
  }
}

CaptureController::~CaptureController() {
  {
    std::lock_guard lk(inbox_->mu);
    inbox_->queue = nullptr;
  }
  // The last task on the queue: tickers and the stream go while the queue still exists.
  queue_->finish([this] {
    stopOnCaptureQueue();
    panTimer_ = {};
  });
  queue_.reset();
}

double CaptureController::now() const { return base::toSeconds(queue_->now()); }

void CaptureController::setOnState(StateHandler h) {
  std::lock_guard lk(handlersLock_);
  onState_ = std::move(h);
}

void CaptureController::setOnStartFailed(std::function<void()> h) {
  std::lock_guard lk(handlersLock_);
  onStartFailed_ = std::move(h);
}

void CaptureController::startFailedOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  std::function<void()> h;
  {
    std::lock_guard lk(handlersLock_);
    h = onStartFailed_;
  }
  if (h) h();
}

// ---- start and stop

void CaptureController::start(int64_t w, int64_t h, double zoom, TVFollow follow, FrameHandler onFrame,
                              SampleHandler onSample) {
  queue_->async([this, w, h, zoom, follow, onFrame = std::move(onFrame), onSample = std::move(onSample)] {
    unsharedLogged_ = false;  // once for each start by the owner, not for each restart
    startOnCaptureQueue(w, h, zoom, follow, onFrame, onSample);
  });
}

void CaptureController::stop() {
  queue_->async([this] { stopOnCaptureQueue(); });
}

void CaptureController::startOnCaptureQueue(int64_t w, int64_t h, double zoom, TVFollow follow, FrameHandler onFrame,
                                            SampleHandler onSample) {
  QUILLORA_ON_QUEUE(*queue_);
  stopOnCaptureQueue();
  geo_.start(w, h, zoom, follow);
  noteFollowOnCaptureQueue();
  frameHandler_ = std::move(onFrame);
  sampleHandler_ = std::move(onSample);

  const auto ds = displays_.displays();
  if (ds.empty()) {
    SystemLog::write(QStringLiteral("TV shareable content failed: content=false displays=-1 error=no display server"));
    startFailedOnCaptureQueue();
    return;
  }
  const QPointF pointer = displays_.pointer().value_or(QPointF(0, 0));
  // Only the displays a stream can show (on Wayland, the monitors the user shared); with none the stream's
  // start says why.
  std::vector<platform::Display> shown;
  for (const auto& d : ds)
    if (grabber_.canCapture(d.frame)) shown.push_back(d);
  if (shown.empty()) shown = ds;
  auto chosen = platform::displayContaining(shown, pointer);
  if (!chosen) {
    chosen = shown.front();
    if (platform::displayContaining(ds, pointer)) noteUnsharedOnCaptureQueue(chosen->name);
  }
  geo_.setDisplay(QRectF(chosen->frame), chosen->backingScale, chosen->unitsPerPoint);
  currentName_ = chosen->name;
  mainDisplayHeight_ = platform::mainDisplay(ds)->frame.height();

  geo_.region = focusRegionOnCaptureQueue();
  noteFollowOnCaptureQueue();
  QString error;
  const uint64_t gen = ++streamGen_;
  std::weak_ptr<Inbox> inbox = inbox_;
  platform::ScreenStreamHandlers handlers;
  handlers.onFrame = [this, inbox, gen](platform::ScreenFrame f) {
    if (auto in = inbox.lock())
      in->post([this, gen, f = std::move(f)]() mutable { frameOnCaptureQueue(gen, std::move(f)); });
  };
  handlers.watched = [mask = deps_.mask] { return mask->watched(); };
  handlers.onStopped = [this, inbox, gen](QString err) {
    SystemLog::write(QStringLiteral("TV stream stopped: ") + err);
    if (auto in = inbox.lock()) in->post([this, gen] { streamStoppedOnCaptureQueue(gen); });
  };
  stream_ = grabber_.startStream(streamConfigOnCaptureQueue(geo_.region), std::move(handlers), &error);
  if (!stream_) {
    SystemLog::write(QStringLiteral("TV startCapture failed: ") + error);
    startFailedOnCaptureQueue();
    return;
  }
  watchdog_.streamStarted(now());
  panTimer_ = queue_->repeating(kFirstTick, kTickInterval, [this] { tickOnCaptureQueue(); });
}

void CaptureController::stopOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  panTimer_ = {};
  stream_.reset();  // joins the stream's thread: no frame of it is grabbed after this
  ++streamGen_;     // and frames of it still queued are dropped
  frameHandler_ = nullptr;
  sampleHandler_ = nullptr;
  geo_.region = QRectF();
  watchdog_.streamEnded();
}

platform::ScreenStreamConfig CaptureController::streamConfigOnCaptureQueue(const QRectF& source) const {
  QUILLORA_ON_QUEUE(*queue_);
  platform::ScreenStreamConfig c;
  c.display = geo_.displayFrame.toRect();
  c.sourceRect = source;
  c.width = geo_.outW;
  c.height = geo_.outH;
  c.framesPerSecond = 30;
  c.queueDepth = 3;
  c.showsCursor = true;
  return c;
}

// ---- region and lens

QPointF CaptureController::pointerGlobalOnCaptureQueue() const {
  QUILLORA_ON_QUEUE(*queue_);
  return displays_.pointer().value_or(geo_.displayFrame.center());
}

std::optional<QPointF> CaptureController::caretLocalOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  return caret_.caretLocal(geo_.displayFrame, mainDisplayHeight_);
}

QRectF CaptureController::focusRegionOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  return geo_.focusRegion([this] { return caretLocalOnCaptureQueue(); },
                          [this] { return pointerGlobalOnCaptureQueue(); });
}

void CaptureController::refocusOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (stream_) {
    geo_.region = focusRegionOnCaptureQueue();
    stream_->updateConfiguration(streamConfigOnCaptureQueue(geo_.region));
  } else {
    geo_.region = QRectF();
  }
}

void CaptureController::publishLensOnCaptureQueue(bool regionChanged) {
  QUILLORA_ON_QUEUE(*queue_);
  const bool caretKnown = geo_.follow == TVFollow::Auto && caretLocalOnCaptureQueue();
  const TVLens l = lenses_.publish(geo_.lens(caretKnown), regionChanged);
  StateHandler h;
  {
    std::lock_guard lk(handlersLock_);
    h = onState_;
  }
  if (!h) return;
  h(l, hasRegion(l.region) ? LensGeometry::pointerIn(l, pointerGlobalOnCaptureQueue()) : std::nullopt);
}

TVLens CaptureController::lens(int64_t seq) const { return lenses_.lens(seq); }

int64_t CaptureController::currentSeq() const { return lenses_.currentSeq(); }

// ---- controls

void CaptureController::setFollow(TVFollow mode) {
  queue_->async([this, mode] {
    geo_.setFollow(mode);
    noteFollowOnCaptureQueue();
    refocusOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

void CaptureController::setZoom(double z) {
  if (!std::isfinite(z)) return;
  queue_->async([this, z] {
    geo_.setZoom(z);
    refocusOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

void CaptureController::setPan(double dx, double dy) {
  queue_->async([this, dx, dy] {
    geo_.pan(dx, dy);
    noteFollowOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

// On the main queue, where the event sink lives.
void CaptureController::warpOnMain(const std::function<void(QPointF)>& warp, QPointF target) {
  QUILLORA_ON_MAIN();
  warp(target);
}

bool CaptureController::pointAt(double x, double y, int64_t seq) {
  const std::optional<QPointF> target = LensGeometry::pointTarget(lens(seq), x, y);
  if (!target) return false;
  warpOnMain(deps_.warpPointer, *target);
  queue_->async([this] {
    if (geo_.freezeManual()) noteFollowOnCaptureQueue();
    refocusOnCaptureQueue();
  });
  return true;
}

void CaptureController::noteFollowOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  std::lock_guard lk(manualLock_);
  // Still manual here while a leave that the main queue asked for waits in this queue: not for the main queue.
  manualFollow_ = geo_.manual() && leavesPending_ == 0;
  manualTarget_ = geo_.manualTarget();
}

void CaptureController::exitManualToCursor() {
  // The dispatcher posts the phone's move right after this: the pointer is in the middle of what the phone
  // shows before that move, so the move continues from there. Manual follow ends here at once, so the moves
  // that follow before this queue has caught up go on from where the first one left the pointer.
  QPointF target;
  {
    std::lock_guard lk(manualLock_);
    if (!manualFollow_.load(std::memory_order_acquire)) return;
    manualFollow_ = false;
    ++leavesPending_;
    target = manualTarget_;
  }
  warpOnMain(deps_.warpPointer, target);
  queue_->async([this] {
    const bool left = geo_.leaveManual();
    {
      std::lock_guard lk(manualLock_);
      --leavesPending_;
    }
    if (left) refocusOnCaptureQueue();
  });
}

// ---- frames

void CaptureController::frameOnCaptureQueue(uint64_t gen, platform::ScreenFrame frame) {
  QUILLORA_ON_QUEUE(*queue_);
  if (gen != streamGen_ || !stream_) return;
  watchdog_.frameArrived(now());
  const MaskValue mask = deps_.mask->current();
  if (frame.grabbedAt < mask.since) return;
  std::vector<QRect> covered;
  frame = applyMask(frame, mask, &covered);
  if (covered != covered_) {
    // The filled pixels moved: rows that the stream saw unchanged may differ from the last frame sent.
    frame.changedRows = nullptr;
    covered_ = std::move(covered);
  }
  if (sampleHandler_) {
    sampleHandler_(frame);
    return;
  }
  if (!frameHandler_ || !frame.data) return;
  EncodedFrame e;
  if (!coder_.encode(frame, geo_.jpegQuality(), &e.jpeg)) return;
  e.grabbedAt = frame.grabbedAt;
  frame = {};  // hand the pixel buffer back before the owner's work
  frameHandler_(e);
}

// ---- tracking and watchdogs

void CaptureController::tickOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (!stream_) return;
  // A still screen sends no frame: the last one sent may be covered where nothing needs it now, or have been
  // dropped for its age.
  if (const int64_t m = deps_.mask->changedAt(); m != maskSeen_) {
    maskSeen_ = m;
    stream_->redeliver();
  }
  const double t = now();
  switch (watchdog_.tick(t, fedOnCaptureQueue())) {
    case StreamWatchdog::Restart::None: break;
    case StreamWatchdog::Restart::NoFrames:
      HostLog::write(QStringLiteral("tv: no frames for 2s while the lens was moving — restarting capture"));
      restartOnCaptureQueue();
      return;
    case StreamWatchdog::Restart::StoppedBySystem:
      HostLog::write(QStringLiteral("tv: capture stopped by the system — restarting"));
      restartOnCaptureQueue();
      return;
  }
  if (geo_.followsPointerOrCaret()) {
    const QPointF p = pointerGlobalOnCaptureQueue();
    const bool inside = geo_.onDisplay(p);
    // Only a pointer that is on another display that a stream can show moves capture; on X11 it can also sit
    // outside every monitor, on Wayland on a monitor the user did not share (the restart would come back here).
    const auto there = inside ? std::nullopt : platform::displayContaining(displays_.displays(), p);
    const bool shown = there && grabber_.canCapture(there->frame);
    if (there && !shown) noteUnsharedOnCaptureQueue(currentName_);
    if (watchdog_.pointerElsewhere(t, !inside && geo_.displayFrame.width() > 0 && shown)) {
      restartOnCaptureQueue();
      return;
    }
  }
  const QRectF r = focusRegionOnCaptureQueue();
  if (nearlySameRegion(r, geo_.region)) {
    if (++stateTicks_ % 3 == 0) publishLensOnCaptureQueue(false);
    return;
  }
  stateTicks_ = 0;
  geo_.region = r;
  watchdog_.lensMoved(t);
  publishLensOnCaptureQueue(true);
  stream_->updateConfiguration(streamConfigOnCaptureQueue(r));
}

void CaptureController::noteUnsharedOnCaptureQueue(const QString& showing) {
  QUILLORA_ON_QUEUE(*queue_);
  if (unsharedLogged_) return;
  unsharedLogged_ = true;
  HostLog::write(QStringLiteral("tv: the pointer is on a monitor the desktop does not share — showing ") +
                 (showing.isEmpty() ? QStringLiteral("a shared one") : showing));
}

void CaptureController::restartOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  watchdog_.restarting(now());
  const double zoom = geo_.nativeDetent ? 0 : geo_.zoom;
  const int w = geo_.outW, h = geo_.outH;
  const TVFollow f = geo_.follow;
  queue_->async(
      [this, w, h, zoom, f, fh = frameHandler_, sh = sampleHandler_] { startOnCaptureQueue(w, h, zoom, f, fh, sh); });
}

void CaptureController::streamStoppedOnCaptureQueue(uint64_t gen) {
  QUILLORA_ON_QUEUE(*queue_);
  if (gen != streamGen_ || !stream_ || !fedOnCaptureQueue()) return;
  if (watchdog_.stoppedBySystem(now())) {
    HostLog::write(QStringLiteral("tv: capture stopped by the system — restarting"));
    restartOnCaptureQueue();
  }
}

}  // namespace capture
