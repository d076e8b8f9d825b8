#include "capture/capture_controller.h"

#include <algorithm>
#include <cmath>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

namespace capture {

namespace {

constexpr double kLensWidthPoints = 360.0;
constexpr size_t kLensRingSize = 8;
constexpr base::Duration kFirstTick = base::seconds(0.2);
constexpr base::Duration kTickInterval = base::seconds(1.0 / 30.0);
constexpr int kOffDisplayTicksToRestart = 12;

double clampZoom(double z, double lo) { return std::clamp(z, lo, 8.0); }

bool sameRegion(const QRectF& a, const QRectF& b) {
  return std::abs(a.left() - b.left()) < 1 && std::abs(a.top() - b.top()) < 1 && std::abs(a.width() - b.width()) < 1 &&
         std::abs(a.height() - b.height()) < 1;
}

// A phone's number that is not finite counts as the given fallback.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

int clampSide(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, CaptureController::kMinOutputSide, CaptureController::kMaxOutputSide));
}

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
  ++epoch_;
  outW_ = clampSide(w);
  outH_ = clampSide(h);
  zoom = finiteOr(zoom, 2.0);
  nativeDetent_ = zoom <= 0;
  zoom_ = nativeDetent_ ? 1.0 : clampZoom(zoom, 0.4);
  follow_ = follow;
  manualFollow_ = follow == TVFollow::Manual;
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
  displayFrame_ = QRectF(chosen->frame);
  currentName_ = chosen->name;
  mainDisplayHeight_ = platform::mainDisplay(ds)->frame.height();
  if (displayFrame_.width() > 0) {
    backingScale_ = chosen->backingScale > 0 ? chosen->backingScale : 1.0;
    unitsPerPoint_ = chosen->unitsPerPoint > 0 ? chosen->unitsPerPoint : 1.0;
  }
  if (nativeDetent_ && backingScale_ > 0) zoom_ = clampZoom(backingScale_ * kLensWidthPoints / outW_, 0.2);

  lastRegion_ = focusRegionOnCaptureQueue();
  noteManualTargetOnCaptureQueue();
  QString error;
  const uint64_t gen = ++streamGen_;
  std::weak_ptr<Inbox> inbox = inbox_;
  platform::ScreenStreamHandlers handlers;
  handlers.onFrame = [this, inbox, gen](platform::ScreenFrame f) {
    if (auto in = inbox.lock())
      in->post([this, gen, f = std::move(f)]() mutable { frameOnCaptureQueue(gen, std::move(f)); });
  };
  handlers.onStopped = [this, inbox, gen](QString err) {
    SystemLog::write(QStringLiteral("TV stream stopped: ") + err);
    if (auto in = inbox.lock()) in->post([this, gen] { streamStoppedOnCaptureQueue(gen); });
  };
  stream_ = grabber_.startStream(streamConfigOnCaptureQueue(lastRegion_), std::move(handlers), &error);
  if (!stream_) {
    SystemLog::write(QStringLiteral("TV startCapture failed: ") + error);
    startFailedOnCaptureQueue();
    return;
  }
  // A new stream has had no time to send a frame: the no-frames watchdog counts from its start.
  lastFrameAt_ = now();
  panTimer_ = queue_->repeating(kFirstTick, kTickInterval, [this] { tickOnCaptureQueue(); });
}

void CaptureController::stopOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  ++epoch_;
  panTimer_ = {};
  stream_.reset();  // joins the stream's thread: no frame of it is grabbed after this
  ++streamGen_;     // and frames of it still queued are dropped
  frameHandler_ = nullptr;
  sampleHandler_ = nullptr;
  lastRegion_ = QRectF();
  stopRestartPending_ = false;
}

platform::ScreenStreamConfig CaptureController::streamConfigOnCaptureQueue(const QRectF& source) const {
  QUILLORA_ON_QUEUE(*queue_);
  platform::ScreenStreamConfig c;
  c.display = displayFrame_.toRect();
  c.sourceRect = source;
  c.width = outW_;
  c.height = outH_;
  c.framesPerSecond = 30;
  c.queueDepth = 3;
  c.showsCursor = true;
  return c;
}

// ---- region and lens

QPointF CaptureController::pointerGlobalOnCaptureQueue() const {
  QUILLORA_ON_QUEUE(*queue_);
  return displays_.pointer().value_or(displayFrame_.center());
}

std::optional<QPointF> CaptureController::caretLocalOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  return caret_.caretLocal(displayFrame_, mainDisplayHeight_);
}

QRectF CaptureController::focusRegionOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  switch (follow_) {
    case TVFollow::Auto:
    case TVFollow::Caret:
      if (auto c = caretLocalOnCaptureQueue()) return regionAroundOnCaptureQueue(*c, 0.7);
      [[fallthrough]];
    case TVFollow::Cursor:
      return regionAroundOnCaptureQueue(pointerGlobalOnCaptureQueue() - displayFrame_.topLeft(), 0.5);
    case TVFollow::Full: return QRectF(0, 0, displayFrame_.width(), displayFrame_.height());
    case TVFollow::Manual:
    case TVFollow::Off: return regionAroundOnCaptureQueue(panCenter_, 0.5);
  }
  return {};
}

QRectF CaptureController::regionAroundOnCaptureQueue(QPointF p, double biasX) const {
  QUILLORA_ON_QUEUE(*queue_);
  const double W = displayFrame_.width(), H = displayFrame_.height();
  // The lens counts points (logical pixels); the display's frame is in global units.
  double w = std::min(W, kLensWidthPoints / zoom_ * unitsPerPoint_);
  double h = outH_ * w / outW_;
  if (h > H) {
    w = w * H / h;
    h = H;
  }
  const double x = std::clamp(p.x() - biasX * w, 0.0, std::max(0.0, W - w));
  const double y = std::clamp(p.y() - 0.5 * h, 0.0, std::max(0.0, H - h));
  return QRectF(x, y, w, h);
}

void CaptureController::refocusOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (stream_) {
    lastRegion_ = focusRegionOnCaptureQueue();
    stream_->updateConfiguration(streamConfigOnCaptureQueue(lastRegion_));
  } else {
    lastRegion_ = QRectF();
  }
}

std::optional<QPointF> CaptureController::pointerInOnCaptureQueue(const TVLens& l) const {
  QUILLORA_ON_QUEUE(*queue_);
  if (l.region.width() <= 0 || l.region.height() <= 0) return std::nullopt;
  const QPointF p = pointerGlobalOnCaptureQueue() - l.display.topLeft() - l.region.topLeft();
  const double x = p.x() / l.region.width(), y = p.y() / l.region.height();
  if (x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
  return QPointF(x, y);
}

void CaptureController::publishLensOnCaptureQueue(bool regionChanged) {
  QUILLORA_ON_QUEUE(*queue_);
  TVLens l;
  l.display = displayFrame_;
  l.region = lastRegion_;
  l.nat = nativeDetent_;
  l.follow = follow_;
  l.resolved = follow_;
  if (follow_ == TVFollow::Auto) l.resolved = caretLocalOnCaptureQueue() ? TVFollow::Caret : TVFollow::Cursor;
  const double rw = lastRegion_.width() / unitsPerPoint_;  // points
  l.zoom = rw > 0 ? kLensWidthPoints / rw : 0;
  l.mag = (rw > 0 && backingScale_ > 0) ? outW_ / (rw * backingScale_) : 1.0;
  {
    std::lock_guard lk(lensLock_);
    if (regionChanged || lastRegion_ != lens_.region) ++lensSeq_;
    l.seq = lensSeq_;
    lens_ = l;
    if (lensRing_.size() >= kLensRingSize) lensRing_.erase(lensRing_.begin(), lensRing_.end() - (kLensRingSize - 1));
    lensRing_.emplace_back(l.seq, l);
  }
  StateHandler h;
  {
    std::lock_guard lk(handlersLock_);
    h = onState_;
  }
  if (h) h(l, pointerInOnCaptureQueue(l));
}

TVLens CaptureController::lens(int64_t seq) const {
  std::lock_guard lk(lensLock_);
  if (seq > 0) {
    for (auto it = lensRing_.rbegin(); it != lensRing_.rend(); ++it)
      if (it->first == seq) return it->second;
  }
  return lens_;
}

int64_t CaptureController::currentSeq() const {
  std::lock_guard lk(lensLock_);
  return lens_.seq;
}

// ---- controls

void CaptureController::setFollow(TVFollow mode) {
  queue_->async([this, mode] {
    const bool frozen = follow_ == TVFollow::Manual || follow_ == TVFollow::Off;
    if ((mode == TVFollow::Manual || mode == TVFollow::Off) && !frozen) panCenter_ = lastRegion_.center();
    follow_ = mode;
    manualFollow_ = mode == TVFollow::Manual;
    noteManualTargetOnCaptureQueue();
    refocusOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

void CaptureController::setZoom(double z) {
  if (!std::isfinite(z)) return;
  queue_->async([this, z] {
    nativeDetent_ = z <= 0;
    if (z > 0) zoom_ = clampZoom(z, 0.2);
    else if (backingScale_ > 0) zoom_ = clampZoom(backingScale_ * kLensWidthPoints / outW_, 0.2);
    refocusOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

void CaptureController::setPan(double dx, double dy) {
  dx = finiteOr(dx, 0);
  dy = finiteOr(dy, 0);
  queue_->async([this, dx, dy] {
    if (follow_ != TVFollow::Manual && follow_ != TVFollow::Off) {
      panCenter_ = lastRegion_.center();
      follow_ = TVFollow::Manual;
      manualFollow_ = true;
    }
    const double W = displayFrame_.width(), H = displayFrame_.height();
    panCenter_ = QPointF(std::clamp(panCenter_.x() + dx * W, 0.0, std::max(0.0, W)),
                         std::clamp(panCenter_.y() + dy * H, 0.0, std::max(0.0, H)));
    noteManualTargetOnCaptureQueue();
    publishLensOnCaptureQueue(true);
  });
}

// On the main queue, where the event sink lives.
void CaptureController::warpOnMain(const std::function<void(QPointF)>& warp, QPointF target) {
  QUILLORA_ON_MAIN();
  warp(target);
}

bool CaptureController::pointAt(double x, double y, int64_t seq) {
  const TVLens l = lens(seq);
  if (l.region.width() <= 0 || l.region.height() <= 0) return false;
  // Not finite counts as 0, like any value at or below 0.
  x = std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
  y = std::isfinite(y) ? std::clamp(y, 0.0, 1.0) : 0.0;
  const QPointF target(l.display.left() + l.region.left() + x * l.region.width(),
                       l.display.top() + l.region.top() + y * l.region.height());
  warpOnMain(deps_.warpPointer, target);
  queue_->async([this] {
    if (follow_ != TVFollow::Manual) {
      panCenter_ = lastRegion_.center();
      follow_ = TVFollow::Manual;
      manualFollow_ = true;
      noteManualTargetOnCaptureQueue();
    }
    refocusOnCaptureQueue();
  });
  return true;
}

void CaptureController::noteManualTargetOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  std::lock_guard lk(manualTargetLock_);
  manualTarget_ = displayFrame_.topLeft() + panCenter_;
}

void CaptureController::exitManualToCursor() {
  // The dispatcher posts the phone's move right after this: the pointer is in the middle of what the phone
  // shows before that move, so the move continues from there.
  if (!manualFollow_.load(std::memory_order_acquire)) return;
  QPointF target;
  {
    std::lock_guard lk(manualTargetLock_);
    target = manualTarget_;
  }
  warpOnMain(deps_.warpPointer, target);
  queue_->async([this] {
    if (follow_ != TVFollow::Manual) return;
    follow_ = TVFollow::Cursor;
    manualFollow_ = false;
    refocusOnCaptureQueue();
  });
}

// ---- frames

int CaptureController::jpegQualityOnCaptureQueue() const {
  QUILLORA_ON_QUEUE(*queue_);
  double q = 0.85;
  if (!nativeDetent_) {
    const double rw = lastRegion_.width() / unitsPerPoint_;
    q = (rw > 0 && backingScale_ > 0) ? 0.55 + (outW_ / (rw * backingScale_) - 1) * 0.15 : 0.55;
    q = std::clamp(q, 0.55, 0.85);
  }
  return static_cast<int>(std::lround(q * 100));
}

void CaptureController::frameOnCaptureQueue(uint64_t gen, platform::ScreenFrame frame) {
  QUILLORA_ON_QUEUE(*queue_);
  if (gen != streamGen_ || !stream_) return;
  lastFrameAt_ = now();
  if (sampleHandler_) {
    sampleHandler_(frame);
    return;
  }
  if (!frameHandler_ || !frame.data) return;
  // A frame that follows the last one coded from the same stream says which rows may have changed: only
  // their bands are coded again.
  const bool follows = frame.streamId != 0 && frame.streamId == jpegStream_ && frame.serial == jpegSerial_ + 1;
  jpegStream_ = frame.streamId;
  jpegSerial_ = frame.serial;
  QByteArray jpeg;
  if (!jpeg_.encode(frame.data, frame.width, frame.height, frame.stride, jpegQualityOnCaptureQueue(),
                    follows ? frame.changedRows.get() : nullptr, &jpeg)) {
    jpegStream_ = 0;
    return;
  }
  EncodedFrame e;
  e.jpeg = std::move(jpeg);
  e.grabbedAt = frame.grabbedAt;
  frame = {};  // hand the pixel buffer back before the owner's work
  frameHandler_(e);
}

// ---- tracking and watchdogs

void CaptureController::tickOnCaptureQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (!stream_) return;
  const double t = now();
  if ((frameHandler_ || sampleHandler_) && t - lastConfigAt_ < 2 && t - lastFrameAt_ > 2 && t - lastRestartAt_ > 5) {
    lastRestartAt_ = t;
    HostLog::write(QStringLiteral("tv: no frames for 2s while the lens was moving — restarting capture"));
    restartOnCaptureQueue();
    return;
  }
  if (stopRestartPending_ && t - lastRestartAt_ > 5) {
    lastRestartAt_ = t;
    HostLog::write(QStringLiteral("tv: capture stopped by the system — restarting"));
    restartOnCaptureQueue();
    return;
  }
  if (follow_ == TVFollow::Auto || follow_ == TVFollow::Cursor || follow_ == TVFollow::Caret) {
    const QPointF p = pointerGlobalOnCaptureQueue();
    const bool inside = p.x() >= displayFrame_.left() && p.x() < displayFrame_.right() &&
                        p.y() >= displayFrame_.top() && p.y() < displayFrame_.bottom();
    // Only a pointer that is on another display that a stream can show moves capture; on X11 it can also sit
    // outside every monitor, on Wayland on a monitor the user did not share (the restart would come back here).
    const auto there = inside ? std::nullopt : platform::displayContaining(displays_.displays(), p);
    const bool shown = there && grabber_.canCapture(there->frame);
    if (there && !shown) noteUnsharedOnCaptureQueue(currentName_);
    if (!inside && displayFrame_.width() > 0 && shown) {
      if (++offDisplayTicks_ >= kOffDisplayTicksToRestart) {
        offDisplayTicks_ = 0;
        restartOnCaptureQueue();
        return;
      }
    } else {
      offDisplayTicks_ = 0;
    }
  }
  const QRectF r = focusRegionOnCaptureQueue();
  if (sameRegion(r, lastRegion_)) {
    if (++stateTicks_ % 3 == 0) publishLensOnCaptureQueue(false);
    return;
  }
  stateTicks_ = 0;
  lastRegion_ = r;
  lastConfigAt_ = t;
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
  lastFrameAt_ = now();
  lastConfigAt_ = 0;
  stopRestartPending_ = false;
  const double zoom = nativeDetent_ ? 0 : zoom_;
  const int w = outW_, h = outH_;
  const TVFollow f = follow_;
  queue_->async(
      [this, w, h, zoom, f, fh = frameHandler_, sh = sampleHandler_] { startOnCaptureQueue(w, h, zoom, f, fh, sh); });
}

void CaptureController::streamStoppedOnCaptureQueue(uint64_t gen) {
  QUILLORA_ON_QUEUE(*queue_);
  if (gen != streamGen_ || !stream_ || !(frameHandler_ || sampleHandler_)) return;
  const double t = now();
  if (t - lastRestartAt_ > 5) {
    lastRestartAt_ = t;
    HostLog::write(QStringLiteral("tv: capture stopped by the system — restarting"));
    restartOnCaptureQueue();
  } else {
    // Too soon after the last restart: restart once the spacing allows, rather than never.
    stopRestartPending_ = true;
  }
}

}  // namespace capture
