// Screen streams on a wlroots compositor. Each stream owns a thread and an event queue of its own on the
// host's wlroots connection (wlr_connection.h), and copies one output into wl_shm buffers of the format the compositor offers, the cursor drawn in by the
// compositor. The first copy of a stream is a plain one, so a view that starts on a still screen gets its
// frame at once; every later copy is copy_with_damage, which the compositor answers only once something on
// the output changed, so a still screen costs nothing. A copy is asked for only when the frame rate allows it
// and the consumer holds fewer than queueDepth frames. The newest picture is kept: a changed crop or output
// size is drawn from it without a copy. A consumer that asks for the picture again gets a plain copy made
// after it asked (a copy waiting for damage is given up), delivered even when nothing changed: the kept
// picture may be older than what made the consumer ask. Frames are drawn from a kept, scaled picture in which only the rows
// that changed are scaled again (frames::ScaledPicture); damage outside the cropped rectangle makes no frame.
// The source rectangle is logical (the outputs' layout, which Xwayland's monitors show); the buffer has the
// output's real pixels, so a scaled output is captured at its full sharpness.
#include "platform/linux/wlr_screen_grabber.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libyuv/convert_argb.h>
#include <wayland-client.h>

#include "platform/linux/screen_frames.h"
#include "platform/linux/wlr_connection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace platform {

namespace {

using frames::Pool;
using Clock = GrabPacer::Clock;

// Failed copies in a row before the stream gives up.
constexpr int kMaxFailures = 5;

bool isBgra(uint32_t f) { return f == WL_SHM_FORMAT_ARGB8888 || f == WL_SHM_FORMAT_XRGB8888; }
bool isRgba(uint32_t f) { return f == WL_SHM_FORMAT_ABGR8888 || f == WL_SHM_FORMAT_XBGR8888; }

// One wl_shm buffer of one size and format.
struct ShmBuffer {
  ~ShmBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) ::munmap(data, size);
  }
  static std::unique_ptr<ShmBuffer> make(wl_shm* shm, uint32_t format, int w, int h, int stride) {
    auto b = std::make_unique<ShmBuffer>();
    b->size = size_t(stride) * size_t(h);
    const int fd = memfd_create("quillora-screencopy", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, off_t(b->size)) != 0) {
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    b->data = static_cast<uint8_t*>(p);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(b->size));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, format);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    b->format = format;
    b->width = w;
    b->height = h;
    b->stride = stride;
    return b;
  }
  bool fits(uint32_t f, int w, int h, int s) const { return format == f && width == w && height == h && stride == s; }

  wl_buffer* buffer = nullptr;
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t format = 0;
  int width = 0, height = 0, stride = 0;
};

bool sameView(const ScreenStreamConfig& a, const ScreenStreamConfig& b) {
  return a.display == b.display && a.sourceRect == b.sourceRect && a.width == b.width && a.height == b.height;
}

class WlrScreenStream final : public ScreenStream {
 public:
  WlrScreenStream(std::shared_ptr<wlr::Connection> conn, const ScreenStreamConfig& c, ScreenStreamHandlers h)
      : config_(c), handlers_(std::move(h)), conn_(std::move(conn)) {}

  ~WlrScreenStream() override {
    {
      std::lock_guard lk(pool_->mu);
      stopping_ = true;
      pool_->onRelease = nullptr;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (watch_) conn_->forgetPlaces(watch_);
    // Every object of the queue goes before it.
    if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
    kept_.reset();
    target_.reset();
    if (manager_) wl_proxy_wrapper_destroy(manager_);
    if (shm_) wl_proxy_wrapper_destroy(shm_);
    wl_display_flush(conn_->display());
    if (queue_) wl_event_queue_destroy(queue_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool start(QString* error) {
    if (!conn_->connected()) return fail(error, QStringLiteral("the Wayland connection was lost"));
    if (!conn_->screencopy()) return fail(error, QStringLiteral("the compositor offers no zwlr_screencopy_manager_v1"));
    if (!conn_->shm()) return fail(error, QStringLiteral("the compositor offers no wl_shm"));
    const std::optional<wlr::Connection::Place> place = conn_->placeFor(config_.display);
    if (!place) return fail(error, QStringLiteral("no output shows that display"));
    output_ = place->output;
    outputName_ = place->name;
    logicalAtStart_ = place->logical;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail(error, QStringLiteral("cannot make an event descriptor"));
    // The frames and buffers made through these wrappers send their events to this stream's queue alone.
    queue_ = wl_display_create_queue(conn_->display());
    manager_ = static_cast<zwlr_screencopy_manager_v1*>(wl_proxy_create_wrapper(conn_->screencopy()));
    shm_ = static_cast<wl_shm*>(wl_proxy_create_wrapper(conn_->shm()));
    if (!queue_ || !manager_ || !shm_) return fail(error, QStringLiteral("cannot make a Wayland event queue"));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager_), queue_);
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(shm_), queue_);
    // The output changing or going, or the connection lost, wakes the stream to look.
    watch_ = conn_->watchPlaces([this] { wake(); });
    {
      std::lock_guard lk(pool_->mu);
      pool_->onRelease = [fd = wake_] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      };
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void updateConfiguration(const ScreenStreamConfig& c) override {
    {
      std::lock_guard lk(pool_->mu);
      config_ = c;
    }
    wake();
  }

  void redeliver() override {
    {
      std::lock_guard lk(pool_->mu);
      redeliver_ = true;
    }
    wake();
  }

 private:
  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }

  void wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void stopWith(const QString& why) {
    if (stopped_) return;
    stopped_ = true;
    if (handlers_.onStopped) handlers_.onStopped(why);
  }

  // ---- the stream's thread

  // Where the stream's output is now; nullopt when it went (or the connection did).
  std::optional<QRect> outputNow() const {
    if (!conn_->connected()) return std::nullopt;
    for (const auto& p : conn_->places())
      if (p.name == outputName_ && !p.gone) return p.logical;
    return std::nullopt;
  }

  void run() {
    wl_display* d = conn_->display();
    GrabPacer pacer(Clock::now());
    for (;;) {
      ScreenStreamConfig c;
      bool roomForFrame = false;
      {
        std::lock_guard lk(pool_->mu);
        if (stopping_) return;
        c = config_;
        roomForFrame = pool_->held < std::max(1, c.queueDepth);
        if (std::exchange(redeliver_, false)) owed_ = true;
      }
      if (owed_ && frame_ && !frameOwed_) {
        // Asked for before the consumer asked again: a fresh copy takes its place.
        zwlr_screencopy_frame_v1_destroy(frame_);
        frame_ = nullptr;
        copied_ = false;
      }
      if (roomForFrame && kept_ && (!lastView_ || !sameView(c, *lastView_))) deliver(c, true);
      int timeoutMs = -1;
      if (!frame_ && roomForFrame) {
        const auto period = frames::periodOf(c);
        const Clock::time_point now = Clock::now(), due = pacer.nextAt(period);
        if (now >= due) {
          pacer.grabbed(now, period);
          capture();
        } else {
          timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        }
      }
      if (stopped_) return;
      if (wl_display_prepare_read_queue(d, queue_) != 0) {
        // Another thread read events for this queue. They may have ended the copy under way (the wait planned
        // above would then be for a copy that is not coming) or asked for a request: plan again first.
        if (wl_display_dispatch_queue_pending(d, queue_) < 0)
          return stopWith(QStringLiteral("the Wayland connection was lost"));
        if (stopped_) return;
        continue;
      }
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return stopWith(QStringLiteral("the Wayland connection was lost"));
      }
      pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeoutMs);
      if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(d) < 0) return stopWith(QStringLiteral("the Wayland connection was lost"));
        conn_->poke();  // what came for the main thread's queue
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_queue_pending(d, queue_) < 0)
        return stopWith(QStringLiteral("the Wayland connection was lost"));
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      const std::optional<QRect> now = outputNow();
      if (!now) {
        return stopWith(conn_->connected() ? QStringLiteral("the output went away")
                                           : QStringLiteral("the Wayland connection was lost"));
      }
      if (*now != logicalAtStart_) return stopWith(QStringLiteral("the screen configuration changed"));
      if (stopped_) return;
    }
  }

  void capture() {
    offer_.reset();
    flags_ = 0;
    damage_ = QRect();
    frameOwed_ = std::exchange(owed_, false);
    frame_ = zwlr_screencopy_manager_v1_capture_output(manager_, 1, output_);
    zwlr_screencopy_frame_v1_add_listener(frame_, &kFrameListener, this);
    grabbedAt_ = frames::nowNs();
  }

  struct Offer {
    uint32_t format;
    int width, height, stride;
  };

  static void onBuffer(void* data, zwlr_screencopy_frame_v1* f, uint32_t format, uint32_t w, uint32_t h,
                       uint32_t stride) {
    auto* s = static_cast<WlrScreenStream*>(data);
    if (!s->offer_ || (!s->usable(s->offer_->format) && s->usable(format)))
      s->offer_ = Offer{format, int(w), int(h), int(stride)};
    // Before version 3 the offer is whole with its one buffer event.
    if (zwlr_screencopy_frame_v1_get_version(f) < 3) s->copy();
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<WlrScreenStream*>(data)->flags_ = flags;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<WlrScreenStream*>(data)->ready();
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<WlrScreenStream*>(data)->failed(); }
  static void onDamage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    auto* s = static_cast<WlrScreenStream*>(data);
    s->damage_ = s->damage_.united(QRect(int(x), int(y), int(w), int(h)));
  }
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<WlrScreenStream*>(data)->copy(); }
  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {onBuffer, onFlags,  onReady,     onFailed,
                                                                       onDamage, onDmabuf, onBufferDone};

  static bool usable(uint32_t f) { return isBgra(f) || isRgba(f); }

  void copy() {
    if (!frame_ || copied_) return;
    if (!offer_ || !usable(offer_->format)) {
      zwlr_screencopy_frame_v1_destroy(frame_);
      frame_ = nullptr;
      return stopWith(QStringLiteral("the compositor offers no shared-memory buffer of a known format"));
    }
    const Offer& o = *offer_;
    if (!target_ || !target_->fits(o.format, o.width, o.height, o.stride)) {
      target_ = ShmBuffer::make(shm_, o.format, o.width, o.height, o.stride);
      if (!target_) return stopWith(QStringLiteral("cannot make a shared-memory buffer"));
    }
    copied_ = true;
    // The first copy of the stream does not wait for damage: a view of a still screen starts with a frame;
    // nor does one the consumer asked for again.
    if (firstCopyDone_ && !frameOwed_ && zwlr_screencopy_frame_v1_get_version(frame_) >= 2)
      zwlr_screencopy_frame_v1_copy_with_damage(frame_, target_->buffer);
    else zwlr_screencopy_frame_v1_copy(frame_, target_->buffer);
  }

  void ready() {
    zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    copied_ = false;
    failures_ = 0;
    const bool first = !firstCopyDone_;
    firstCopyDone_ = true;
    const bool owed = std::exchange(frameOwed_, false);
    std::swap(kept_, target_);
    keptYInvert_ = (flags_ & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    keptAt_ = grabbedAt_;
    ScreenStreamConfig c;
    {
      std::lock_guard lk(pool_->mu);
      c = config_;
    }
    const bool viewChanged = !lastView_ || !sameView(c, *lastView_);
    // A copy after damage only elsewhere on the output shows nothing new in the view.
    if (!first && !owed && !viewChanged && !damage_.isEmpty() && !damage_.intersects(sourceInBuffer(c))) return;
    deliver(c, viewChanged, owed);
  }

  void failed() {
    zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    copied_ = false;
    if (std::exchange(frameOwed_, false)) owed_ = true;  // the next copy is still owed
    if (++failures_ >= kMaxFailures) stopWith(QStringLiteral("the compositor failed to copy the screen"));
  }

  // The display-local source rectangle in the buffer's pixels, clipped to it.
  QRect sourceInBuffer(const ScreenStreamConfig& c) const {
    if (!kept_ || logicalAtStart_.isEmpty()) return {};
    const QRectF local = c.sourceRect.intersected(QRectF(0, 0, c.display.width(), c.display.height()));
    if (local.isEmpty()) return {};
    const double sx = double(kept_->width) / logicalAtStart_.width();
    const double sy = double(kept_->height) / logicalAtStart_.height();
    const QPointF origin = QPointF(c.display.topLeft() - logicalAtStart_.topLeft());
    const auto lo = [](double v) { return int(std::floor(v + 1e-6)); };
    const auto hi = [](double v) { return int(std::ceil(v - 1e-6)); };
    const QRect r(QPoint(lo((origin.x() + local.left()) * sx), lo((origin.y() + local.top()) * sy)),
                  QPoint(hi((origin.x() + local.right()) * sx) - 1, hi((origin.y() + local.bottom()) * sy) - 1));
    return r.intersected(QRect(0, 0, kept_->width, kept_->height));
  }

  // The kept picture as top-down BGRA rows.
  const uint8_t* keptPixels(int* stride) {
    const ShmBuffer& b = *kept_;
    if (isBgra(b.format) && !keptYInvert_) {
      *stride = b.stride;
      return b.data;
    }
    converted_.resize(size_t(b.width) * 4 * size_t(b.height));
    const int dstStride = b.width * 4;
    // A negative height makes libyuv read the rows bottom-up.
    const int h = keptYInvert_ ? -b.height : b.height;
    if (isRgba(b.format)) libyuv::ABGRToARGB(b.data, b.stride, converted_.data(), dstStride, b.width, h);
    else libyuv::ARGBCopy(b.data, b.stride, converted_.data(), dstStride, b.width, h);
    *stride = dstStride;
    return converted_.data();
  }

  // `again`: the consumer asked for this picture, changed or not.
  void deliver(const ScreenStreamConfig& c, bool viewChanged, bool again = false) {
    const QRect src = sourceInBuffer(c);
    lastView_ = c;
    if (src.isEmpty() || c.width <= 0 || c.height <= 0) return;
    int stride = 0;
    const uint8_t* px = keptPixels(&stride) + size_t(src.y()) * stride + size_t(src.x()) * 4;
    const bool changed = picture_.take(px, stride, src.width(), src.height());
    if (!changed && !viewChanged && !again) return;
    picture_.redraw(c.width, c.height, viewChanged);
    ScreenFrame f = picture_.frame(pool_, keptAt_);
    if (handlers_.onFrame) handlers_.onFrame(std::move(f));
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  ScreenStreamConfig config_;  // under pool_->mu
  bool stopping_ = false;      // under pool_->mu
  bool redeliver_ = false;     // under pool_->mu
  ScreenStreamHandlers handlers_;
  const std::shared_ptr<wlr::Connection> conn_;
  wl_event_queue* queue_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;  // wrappers on queue_
  wl_shm* shm_ = nullptr;
  int watch_ = 0;
  wl_output* output_ = nullptr;
  uint32_t outputName_ = 0;
  QRect logicalAtStart_;
  int wake_ = -1;
  std::thread thread_;

  // The stream's thread only.
  bool stopped_ = false;
  zwlr_screencopy_frame_v1* frame_ = nullptr;
  std::optional<Offer> offer_;
  bool copied_ = false;
  bool firstCopyDone_ = false;
  bool owed_ = false;       // the consumer asked again: the next copy is a plain one, delivered as it is
  bool frameOwed_ = false;  // the copy under way is that one
  uint32_t flags_ = 0;
  QRect damage_;
  int failures_ = 0;
  int64_t grabbedAt_ = 0;
  std::unique_ptr<ShmBuffer> target_;  // the copy under way goes here
  std::unique_ptr<ShmBuffer> kept_;    // the newest picture
  bool keptYInvert_ = false;
  int64_t keptAt_ = 0;
  std::vector<uint8_t> converted_;
  std::optional<ScreenStreamConfig> lastView_;
  frames::ScaledPicture picture_;
};

// What the grabber answers comes from the shared connection as it stands: asking opens nothing.
class WlrScreenGrabber final : public ScreenGrabber {
 public:
  explicit WlrScreenGrabber(std::shared_ptr<wlr::Connection> conn) : conn_(std::move(conn)) {}

  bool canGrab() override { return conn_->connected() && conn_->screencopy() && conn_->shm(); }

  bool canCapture(const QRect& display) override { return canGrab() && conn_->placeFor(display); }

  std::unique_ptr<ScreenStream> startStream(const ScreenStreamConfig& config, ScreenStreamHandlers handlers,
                                            QString* error) override {
    auto s = std::make_unique<WlrScreenStream>(conn_, config, std::move(handlers));
    if (!s->start(error)) return nullptr;
    return s;
  }

 private:
  const std::shared_ptr<wlr::Connection> conn_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> makeWlrScreenGrabber(std::shared_ptr<wlr::Connection> connection) {
  return std::make_unique<WlrScreenGrabber>(std::move(connection));
}

}  // namespace platform
