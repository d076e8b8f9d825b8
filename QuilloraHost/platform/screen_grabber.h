#pragma once
// Screen capture streams: a rectangle of one display, scaled to an output size, delivered as BGRA frames on
// the stream's own thread at a bounded rate. On X11 this is an MIT-SHM grab of the root window with the
// cursor composited from XFixes, scaled with libyuv; on Wayland the portal session's PipeWire screen-cast
// stream (Xwayland shows only its own windows). The desktop (platform/desktop.h) holds the one in use.
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Rows [first, last) of a frame.
struct RowSpan {
  int first = 0;
  int last = 0;
  bool operator==(const RowSpan&) const = default;
};

// One captured frame: top-down BGRA rows of `stride` bytes. The pixels stay valid while the frame (or a
// copy of it) lives; the stream grabs no further frame while too many are held (see ScreenStreamConfig).
struct ScreenFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  const uint8_t* data = nullptr;
  // Keeps the pixel buffer alive and tells the stream when the consumer is done with it.
  std::shared_ptr<const void> hold;
  // Monotonic time of the grab (base::mainQueue().now() clock), nanoseconds.
  int64_t grabbedAt = 0;
  // For a consumer that keeps what it made of the previous frame: the frames of one stream share a
  // streamId (0: this stream tells nothing) and count up by one in `serial`; `changedRows` (ascending,
  // disjoint) are the only rows that may differ from the frame numbered one less. Null: any row may.
  uint64_t streamId = 0;
  uint64_t serial = 0;
  std::shared_ptr<const std::vector<RowSpan>> changedRows;
  // Where on the screen the picture is: the global rectangle it shows (display units), scaled into the
  // frame pixels of `picture` (the rest of the frame is letterbox). Empty `shows`: the stream does not tell.
  QRectF shows;
  QRect picture;
  // What must be covered besides what the host published (see WatchedWindow): global rectangles where the
  // stream found the watched window during the grab; `coverWhole`: the stream could not tell where it was.
  std::vector<QRectF> covers;
  bool coverWhole = false;
};

// A window of this host's that shows a secret, whose cover a stream checks against where the window system
// really has the window at each grab: the host hears of a move only after the screen shows it, so a frame
// grabbed in between has the window where its published cover is not.
struct WatchedWindow {
  uint64_t id = 0;  // the window system's id of the window (on X11 its X window); 0: none
  QRect place;      // the window's own area (global units) that `cover` was worked out for
  QRectF cover;     // what is covered for the window there (global units)
  bool operator==(const WatchedWindow&) const = default;
  // `cover` for the window found at `found` (its own area): moved with the window's corner, grown with it.
  QRectF coverAt(const QRect& found) const {
    const QPoint d = found.topLeft() - place.topLeft();
    const QSize g = found.size() - place.size();
    return QRectF(cover.x() + d.x(), cover.y() + d.y(), cover.width() + g.width(), cover.height() + g.height());
  }
};

struct ScreenStreamConfig {
  QRect display;      // the captured display's frame, global pixels
  QRectF sourceRect;  // display-local rectangle to capture; clipped to the display
  int width = 360;    // output size in pixels; the source is scaled to fit, keeping its aspect
  int height = 480;
  int framesPerSecond = 30;  // at most this many frames are grabbed per second
  int queueDepth = 2;        // at most this many delivered frames may be held before grabbing pauses
  bool showsCursor = true;
};

// When the grabs of a stream are due: on a fixed grid of one period, so a late wake-up or a slow grab does
// not push every later grab back; the next one comes sooner and the rate stays at the configured one. A
// stream that missed slots (at most kMaxSlotsBehind) makes up for them at no more than twice the rate; one
// that fell further behind gives them up.
class GrabPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxSlotsBehind = 3;

  explicit GrabPacer(Clock::time_point start) : due_(start), last_(start - std::chrono::seconds(1)) {}
  // The earliest time the next grab may start.
  Clock::time_point nextAt(Clock::duration period) const { return std::max(due_, last_ + period / 2); }
  // A grab starts at `now` (at or after nextAt).
  void grabbed(Clock::time_point now, Clock::duration period) {
    if (now - due_ > kMaxSlotsBehind * period) due_ = now;
    due_ += period;
    last_ = now;
  }

 private:
  Clock::time_point due_, last_;
};

// When a stream whose source pushes pictures at its own rate (a compositor sends one per refresh while the
// screen changes, not always evenly) may deliver a frame: a credit grows by one frame per period, up to
// kBurst frames, and each frame spends one. A picture that comes goes at once while most of a frame's credit
// is there, so a source at the rate or above it is taken as it comes, its jitter costing no wait; a picture
// that had to wait goes a little after a whole frame's credit is back, unless a newer one came first (it
// would show that one). On average frames never come faster than the rate; in a burst, kBurst more.
class PushPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 2.0;

  // True when a frame may go at `now`: a picture came (arrival) or the wait that *wakeAt gave is over.
  // Otherwise *wakeAt is when a waiting picture may go.
  bool mayDeliver(Clock::time_point now, Clock::duration period, bool arrival, Clock::time_point* wakeAt) const {
    if (credit(now, period) >= (arrival ? kArrival : kWaited)) return true;
    *wakeAt = *zeroAt_ + std::chrono::duration_cast<Clock::duration>(period * kWaited);
    return false;
  }
  // A frame went at `now`.
  void delivered(Clock::time_point now, Clock::duration period) {
    const double left = credit(now, period) - 1;
    zeroAt_ = now - std::chrono::duration_cast<Clock::duration>(period * left);
  }

 private:
  static constexpr double kArrival = 0.75, kWaited = 1.25;
  double credit(Clock::time_point now, Clock::duration period) const {
    if (!zeroAt_) return kBurst;
    return std::min(kBurst, std::chrono::duration<double>(now - *zeroAt_) / period);
  }
  std::optional<Clock::time_point> zeroAt_;  // when the credit was (or would have been) zero
};

class ScreenStream {
 public:
  // Stops the stream and joins its thread; no callback runs after the destructor returns.
  virtual ~ScreenStream() = default;
  // Takes effect from the next grab. Any thread.
  virtual void updateConfiguration(const ScreenStreamConfig& config) = 0;
  // Delivers a frame of what the source shows now, soon, even when nothing changed: for a consumer that now
  // treats frames differently (a still screen would send none). Any thread.
  virtual void redeliver() {}
};

struct ScreenStreamHandlers {
  // On the stream's thread, for each grabbed frame.
  std::function<void(ScreenFrame)> onFrame;
  // On the stream's thread, right before each grab: the window to watch (id 0: none). A stream that can read
  // the window's place puts `cover` where it finds the window into the frame's `covers` when that differs
  // from `place`.
  std::function<WatchedWindow()> watched;
  // On the stream's thread, once, when the stream ends by itself (an error, the display server went away,
  // the screen configuration changed). No frame follows.
  std::function<void(QString error)> onStopped;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // True when a grab of the screen works right now: what the host reports as its screen grant.
  virtual bool canGrab() = 0;
  // Whether a stream can show this display (global frame): on Wayland only the monitors the user shared.
  virtual bool canCapture(const QRect& /*display*/) { return true; }
  // Starts a stream; on failure returns null and sets *error.
  virtual std::unique_ptr<ScreenStream> startStream(const ScreenStreamConfig& config, ScreenStreamHandlers handlers,
                                                    QString* error) = 0;
};

// Where a source of size `source` lands in an output of `out` pixels when scaled to fit: centred, aspect
// kept, the rest black. Empty when either size is empty.
QRect fitRect(QSizeF source, QSize out);

}  // namespace platform
