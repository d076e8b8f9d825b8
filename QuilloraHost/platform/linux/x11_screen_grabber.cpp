// Screen streams from X11: each stream owns a thread and its own X connection, grabs the source rectangle
// of the root window through MIT-SHM, composites the XFixes cursor into it and scales it with libyuv into a
// small pool of output buffers. A grab happens only when the frame rate allows it and the consumer holds
// fewer than queueDepth frames, so a slow consumer costs no grabbing; and only when something changed since
// the last one (XDamage in the source rectangle, the cursor there, the configuration), so a still screen
// costs nothing either, as a capture service sends no frame for an unchanged screen. While the host watches
// one of its windows (one that shows a secret), each grab also asks where that window is, so that the frame
// is covered where the window manager has put the window even before the host heard of the move.
// Qt and project headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "platform/screen_grabber.h"

#include <QByteArray>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_backends.h"
#include "platform/linux/screen_frames.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_shm_probe.h"
#include "platform/linux/x11_window_place.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

QRect fitRect(QSizeF source, QSize out) {
  if (source.width() <= 0 || source.height() <= 0 || out.width() <= 0 || out.height() <= 0) return {};
  const double s = std::min(out.width() / source.width(), out.height() / source.height());
  int w = std::clamp(static_cast<int>(std::lround(source.width() * s)), 1, out.width());
  int h = std::clamp(static_cast<int>(std::lround(source.height() * s)), 1, out.height());
  return QRect((out.width() - w) / 2, (out.height() - h) / 2, w, h);
}

namespace {

using frames::nowNs;
using frames::periodOf;
using frames::Pool;

// The shared-memory image of the current grab size.
class ShmImage {
 public:
  explicit ShmImage(x11::Connection& conn) : conn_(conn), dpy_(conn.get()) {}
  ~ShmImage() { release(); }

  // Ready for a grab of w x h; false when shared memory cannot be set up.
  bool ensure(int w, int h) {
    if (img_ && img_->width == w && img_->height == h) return true;
    destroyImage();
    const int scr = DefaultScreen(dpy_);
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, scr), DefaultDepth(dpy_, scr), ZPixmap, nullptr, &info_, w, h);
    if (!img_) return false;
    const size_t need = static_cast<size_t>(img_->bytes_per_line) * h;
    if (need > size_) {
      detach();
      info_.shmid = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
      if (info_.shmid < 0) return failImage();
      info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
      // Marked for removal at once: it goes away with the last detach, also if this process dies.
      shmctl(info_.shmid, IPC_RMID, nullptr);
      if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
        info_.shmaddr = nullptr;
        return failImage();
      }
      info_.readOnly = False;
      if (!XShmAttach(dpy_, &info_)) {
        shmdt(info_.shmaddr);
        info_.shmaddr = nullptr;
        return failImage();
      }
      XSync(dpy_, False);
      attached_ = true;
      size_ = need;
    }
    img_->data = info_.shmaddr;
    return true;
  }
  XImage* get() const { return img_; }

 private:
  bool failImage() {
    destroyImage();
    return false;
  }
  void destroyImage() {
    if (!img_) return;
    img_->data = nullptr;  // the segment is ours, not Xlib's to free
    XDestroyImage(img_);
    img_ = nullptr;
  }
  void detach() {
    if (!attached_) return;
    if (conn_.ok()) XShmDetach(dpy_, &info_);  // a dead connection takes no requests (Xlib would block)
    shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
    attached_ = false;
    size_ = 0;
  }
  void release() {
    destroyImage();
    detach();
  }

  x11::Connection& conn_;
  ::Display* dpy_;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
  size_t size_ = 0;
};

// The cursor image as premultiplied BGRA, refreshed when the server's cursor serial changes.
struct CursorCache {
  unsigned long serial = ~0ul;
  int w = 0, h = 0, xhot = 0, yhot = 0;
  std::vector<uint32_t> px;
};

class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(const ScreenStreamConfig& c, ScreenStreamHandlers h) : config_(c), handlers_(std::move(h)) {}

  ~X11ScreenStream() override {
    {
      std::lock_guard lk(pool_->mu);
      stopping_ = true;
    }
    pool_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
    shm_.reset();
    // Closing a connection whose server went away blocks inside Xlib; leave it (the server is gone anyway).
    if (conn_ && !conn_->ok()) (void)conn_.release();
  }

  // Opens the connection and checks what the grab needs, then starts the thread.
  bool start(QString* error) {
    conn_ = std::make_unique<x11::Connection>();
    if (!conn_->ok()) return fail(error, QStringLiteral("cannot open the X display"));
    ::Display* dpy = conn_->get();
    if (!XShmQueryExtension(dpy)) return fail(error, QStringLiteral("the X server has no MIT-SHM"));
    const int scr = DefaultScreen(dpy);
    if (DefaultDepth(dpy, scr) < 24) return fail(error, QStringLiteral("unsupported screen depth"));
    int evBase = 0, errBase = 0;
    if (XRRQueryExtension(dpy, &evBase, &errBase)) {
      rrEventBase_ = evBase;
      XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
    }
    hasFixes_ = XFixesQueryExtension(dpy, &evBase, &errBase);
    if (hasFixes_ && XDamageQueryExtension(dpy, &evBase, &errBase)) {
      damageEventBase_ = evBase;
      damage_ = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
      damageParts_ = XFixesCreateRegion(dpy, nullptr, 0);
    }
    shm_ = std::make_unique<ShmImage>(*conn_);
    if (!shm_->ensure(16, 16) || shm_->get()->bits_per_pixel != 32)
      return fail(error, QStringLiteral("cannot set up a shared-memory image"));
    XSync(dpy, False);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void updateConfiguration(const ScreenStreamConfig& c) override {
    {
      std::lock_guard lk(pool_->mu);
      config_ = c;
    }
    pool_->cv.notify_all();
  }

  void redeliver() override {
    {
      std::lock_guard lk(pool_->mu);
      redeliver_ = true;
    }
    pool_->cv.notify_all();
  }

 private:
  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }

  void stopWith(const QString& why) {
    if (handlers_.onStopped) handlers_.onStopped(why);
  }

  void run() {
    using Clock = GrabPacer::Clock;
    ::Display* dpy = conn_->get();
    const Window root = DefaultRootWindow(dpy);
    GrabPacer pacer(Clock::now());
    for (;;) {
      ScreenStreamConfig c;
      bool forced = false;
      {
        std::unique_lock lk(pool_->mu);
        pool_->cv.wait_until(lk, pacer.nextAt(periodOf(config_)), [&] { return stopping_; });
        pool_->cv.wait(lk, [&] { return stopping_ || pool_->held < std::max(1, config_.queueDepth); });
        if (stopping_) return;
        c = config_;
        forced = std::exchange(redeliver_, false);
      }
      pacer.grabbed(Clock::now(), periodOf(c));

      if (!drainEvents(dpy)) return;
      const QRect src = grabRect(dpy, c);
      if (src.isEmpty() || c.width <= 0 || c.height <= 0) continue;
      std::unique_ptr<XFixesCursorImage, int (*)(void*)> cursor(
          c.showsCursor && hasFixes_ ? XFixesGetCursorImage(dpy) : nullptr, XFree);
      if (!changedSinceLastGrab(dpy, c, src, cursor.get()) && !forced) continue;
      if (!shm_->ensure(src.width(), src.height())) {
        stopWith(QStringLiteral("cannot set up a shared-memory image"));
        return;
      }
      XImage* img = shm_->get();
      const WatchedWindow watched = handlers_.watched ? handlers_.watched() : WatchedWindow{};
      const x11::PlaceAsked before = x11::askPlace(*conn_, watched.id);  // answered with the grab's own reply
      const int64_t grabbedAt = nowNs();
      if (!XShmGetImage(dpy, root, img, src.x(), src.y(), AllPlanes)) {
        stopWith(conn_->ok() ? QStringLiteral("X error during the screen grab")
                             : QStringLiteral("the X display connection was lost"));
        return;
      }
      const x11::PlaceAsked after = x11::askPlace(*conn_, watched.id);
      coverWatched(watched, x11::placeOf(*conn_, before), x11::placeOf(*conn_, after));
      auto* pixels = reinterpret_cast<uint8_t*>(img->data);
      if (cursor) drawCursor(*cursor, src, pixels, img->bytes_per_line, img->width, img->height);
      if (!conn_->ok()) {
        stopWith(QStringLiteral("the X display connection was lost"));
        return;
      }
      deliver(c, src, pixels, img->bytes_per_line, grabbedAt);
    }
  }

  // What the next frame covers for the watched window besides its published cover (see x11::coverWatched).
  void coverWatched(const WatchedWindow& w, std::optional<QRect> before, std::optional<QRect> after) {
    x11::WatchedCover c = x11::coverWatched(w, {before, after});
    covers_ = std::move(c.covers);
    coverWhole_ = c.whole;
    watching_ = w.id != 0;
  }

  // False when the stream ended: the screen configuration changed or the connection is gone.
  bool drainEvents(::Display* dpy) {
    if (!conn_->ok()) {
      stopWith(QStringLiteral("the X display connection was lost"));
      return false;
    }
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (damage_ && ev.type == damageEventBase_ + XDamageNotify) damageNotified_ = true;
      if (rrEventBase_ >= 0 && ev.type == rrEventBase_ + RRScreenChangeNotify) {
        stopWith(QStringLiteral("the screen configuration changed"));
        return false;
      }
    }
    if (!conn_->ok()) {
      stopWith(QStringLiteral("the X display connection was lost"));
      return false;
    }
    return true;
  }

  // The source rectangle in root-window pixels, clipped to the display and to the root window.
  static QRect grabRect(::Display* dpy, const ScreenStreamConfig& c) {
    QRectF local = c.sourceRect.intersected(QRectF(0, 0, c.display.width(), c.display.height()));
    if (local.isEmpty()) return {};
    const int x0 = static_cast<int>(std::floor(local.left())), y0 = static_cast<int>(std::floor(local.top()));
    const int x1 = static_cast<int>(std::ceil(local.right())), y1 = static_cast<int>(std::ceil(local.bottom()));
    const QRect rootRect(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)));
    return QRect(QPoint(x0, y0) + c.display.topLeft(), QSize(x1 - x0, y1 - y0)).intersected(rootRect);
  }

  // Whether the grab of src would show anything new; takes the damage reported so far. Notes in
  // mayDiffer_ the rows of src that the damage and the cursor reach, or clears it when any row may differ.
  bool changedSinceLastGrab(::Display* dpy, const ScreenStreamConfig& c, const QRect& src,
                            const XFixesCursorImage* ci) {
    bool changed = !lastGrab_ || lastGrab_->display != c.display || lastGrab_->sourceRect != c.sourceRect ||
                   lastGrab_->width != c.width || lastGrab_->height != c.height ||
                   lastGrab_->showsCursor != c.showsCursor;
    std::vector<RowSpan> rows;
    auto note = [&](const QRect& r) {
      const QRect in = r.intersected(src);
      if (!in.isEmpty()) rows.push_back({in.top() - src.top(), in.bottom() + 1 - src.top()});
    };
    const bool allRows = changed || !damage_;
    if (!damage_) {
      changed = true;
    } else if (damageNotified_) {
      damageNotified_ = false;
      XDamageSubtract(dpy, damage_, 0, damageParts_);
      int n = 0;
      XRectangle* parts = XFixesFetchRegion(dpy, damageParts_, &n);
      for (int i = 0; i < n; ++i) {
        const QRect part(parts[i].x, parts[i].y, parts[i].width, parts[i].height);
        changed = changed || part.intersects(src);
        note(part);
      }
      if (parts) XFree(parts);
    }
    QRect box;
    unsigned long serial = 0;
    if (ci) {
      box = QRect(ci->x - ci->xhot, ci->y - ci->yhot, ci->width, ci->height);
      serial = ci->cursor_serial;
    }
    const bool cursorChanged = box != lastCursorBox_ || serial != lastCursorSerial_;
    if (cursorChanged && (box.intersects(src) || lastCursorBox_.intersects(src))) changed = true;
    // The cursor is drawn into the grab: where it is and where it was.
    note(box);
    note(lastCursorBox_);
    if (allRows) mayDiffer_.reset();
    else mayDiffer_ = std::move(rows);
    lastCursorBox_ = box;
    lastCursorSerial_ = serial;
    if (changed) lastGrab_ = c;
    return changed;
  }

  void drawCursor(const XFixesCursorImage& cur, const QRect& src, uint8_t* px, int stride, int w, int h) {
    const XFixesCursorImage* ci = &cur;
    if (ci->cursor_serial != cursor_.serial || ci->width != cursor_.w || ci->height != cursor_.h) {
      cursor_.serial = ci->cursor_serial;
      cursor_.w = ci->width;
      cursor_.h = ci->height;
      cursor_.px.resize(static_cast<size_t>(ci->width) * ci->height);
      // XFixes hands out 32-bit premultiplied ARGB values in unsigned longs.
      for (size_t i = 0; i < cursor_.px.size(); ++i) cursor_.px[i] = static_cast<uint32_t>(ci->pixels[i]);
    }
    cursor_.xhot = ci->xhot;
    cursor_.yhot = ci->yhot;
    const int cx = ci->x - ci->xhot - src.x(), cy = ci->y - ci->yhot - src.y();
    frames::compositeCursor(cursor_.px.data(), cursor_.w, cursor_.h, cx, cy, px, stride, w, h);
  }

  // `area`: the root's pixels grabbed, which are global units on X11. The grab (cursor included) is compared
  // with the one before, so that only the output rows a change reaches are scaled again and the frame tells
  // the coder which rows those are. A new size starts the picture afresh; a moved source rectangle is
  // compared row by row like any grab.
  void deliver(const ScreenStreamConfig& c, const QRect& area, const uint8_t* src, int srcStride, int64_t grabbedAt) {
    ScreenFrame f;
    if (!damage_ && 2 * fitRect(QSizeF(area.size()), QSize(c.width, c.height)).height() < area.height()) {
      // Reduced more than twice, the scale reads only some of the grab's rows: with no damage to tell which
      // rows changed, comparing them all would cost more than it saves.
      f = frames::scaleIntoPool(pool_, src, srcStride, area.width(), area.height(), c.width, c.height, grabbedAt);
    } else {
      // While a window is watched every row is compared: a row left from an earlier grab could show the
      // window where it was then, which the covers of this grab do not know.
      const bool hinted = mayDiffer_ && !watching_;
      picture_.take(src, srcStride, area.width(), area.height(), hinted ? &*mayDiffer_ : nullptr);
      picture_.redraw(c.width, c.height, false);
      f = picture_.frame(pool_, grabbedAt);
    }
    f.shows = QRectF(area);
    f.covers = covers_;
    f.coverWhole = coverWhole_;
    if (handlers_.onFrame) handlers_.onFrame(std::move(f));
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  ScreenStreamConfig config_;  // under pool_->mu
  bool stopping_ = false;      // under pool_->mu
  bool redeliver_ = false;     // under pool_->mu
  ScreenStreamHandlers handlers_;
  std::unique_ptr<x11::Connection> conn_;
  std::unique_ptr<ShmImage> shm_;
  int rrEventBase_ = -1;
  bool hasFixes_ = false;
  int damageEventBase_ = 0;
  Damage damage_ = 0;
  XserverRegion damageParts_ = 0;
  bool damageNotified_ = false;
  std::optional<ScreenStreamConfig> lastGrab_;
  QRect lastCursorBox_;
  unsigned long lastCursorSerial_ = 0;
  CursorCache cursor_;
  std::vector<QRectF> covers_;  // for the frame of the last grab
  bool coverWhole_ = false;
  bool watching_ = false;          // the last grab had a watched window
  frames::ScaledPicture picture_;  // the grab the last frame showed, and that frame's pixels
  // Rows of the source rectangle that the damage and the cursor reached since the grab before (none: any).
  std::optional<std::vector<RowSpan>> mayDiffer_;
  std::thread thread_;
};

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  bool canGrab() override { return x11::rootShmGrabWorks(); }

  std::unique_ptr<ScreenStream> startStream(const ScreenStreamConfig& config, ScreenStreamHandlers handlers,
                                            QString* error) override {
    auto s = std::make_unique<X11ScreenStream>(config, std::move(handlers));
    if (!s->start(error)) return nullptr;
    return s;
  }
};

}  // namespace

struct x11::RootShmProbe::Image {
  explicit Image(x11::Connection& c) : shm(c) {}
  ShmImage shm;
};

x11::RootShmProbe::RootShmProbe(x11::Connection& connection) : connection_(connection) {}

x11::RootShmProbe::~RootShmProbe() = default;

bool x11::RootShmProbe::grabWorks() {
  if (!connection_.ok()) return false;
  ::Display* dpy = connection_.get();
  if (!XShmQueryExtension(dpy)) return false;
  if (!image_) image_ = std::make_unique<Image>(connection_);
  if (!image_->shm.ensure(1, 1)) return false;
  // A refused grab may come back as an X error rather than a failed reply.
  const bool grabbed = XShmGetImage(dpy, DefaultRootWindow(dpy), image_->shm.get(), 0, 0, AllPlanes) == True;
  return grabbed && connection_.takeError() == 0 && connection_.ok();
}

bool x11::rootShmGrabWorks() {
  x11::Connection c;
  return x11::RootShmProbe(c).grabWorks();
}

std::unique_ptr<ScreenGrabber> makeX11ScreenGrabber() { return std::make_unique<X11ScreenGrabber>(); }

}  // namespace platform
