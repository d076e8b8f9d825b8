// The real grabber and controller under Xvfb: the root window is painted with blocks of known colours and
// the decoded JPEG frames must show the blocks of the region the lens asked for.
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <turbojpeg.h>

#include "base/scheduler.h"
#include "capture/capture_controller.h"
#include "capture/frame_coder.h"
#include "platform/displays.h"
#include "platform/screen_grabber.h"
#include "support/live_desktop.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

using capture::CaptureController;
using capture::TVFollow;
using namespace std::chrono_literals;

namespace {

constexpr int kBlockW = 160, kBlockH = 180;

uint32_t blockColour(int gx, int gy) {
  const int i = gx / kBlockW + (gy / kBlockH) * 16;
  const uint32_t r = (i * 53 + 20) % 256, g = (i * 97 + 50) % 256, b = (i * 151 + 100) % 256;
  return (r << 16) | (g << 8) | b;
}

// Paints the root window with the blocks; keeps its connection so the background stays.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    const int scr = DefaultScreen(dpy_);
    const Window root = RootWindow(dpy_, scr);
    const int w = DisplayWidth(dpy_, scr), h = DisplayHeight(dpy_, scr);
    Pixmap pm = XCreatePixmap(dpy_, root, w, h, DefaultDepth(dpy_, scr));
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    for (int y = 0; y < h; y += kBlockH)
      for (int x = 0; x < w; x += kBlockW) {
        XSetForeground(dpy_, gc, blockColour(x, y));
        XFillRectangle(dpy_, pm, gc, x, y, kBlockW, kBlockH);
      }
    XSetWindowBackgroundPixmap(dpy_, root, pm);
    XClearWindow(dpy_, root);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pm);
    XSync(dpy_, False);
  }
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  ::Display* dpy_;
};

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // BGRX
  uint32_t at(int x, int y) const {
    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
};

Image decode(const QByteArray& jpeg) {
  Image im;
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
  if (tjDecompressHeader3(h, data, jpeg.size(), &im.w, &im.h, &sub, &cs) == 0) {
    im.px.resize(static_cast<size_t>(im.w) * im.h * 4);
    if (tjDecompress2(h, data, jpeg.size(), im.px.data(), im.w, 0, im.h, TJPF_BGRX, 0) != 0) im = {};
  }
  tjDestroy(h);
  return im;
}

bool near(uint32_t a, uint32_t b, int tol) {
  for (int s = 0; s <= 16; s += 8)
    if (std::abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > tol) return false;
  return true;
}

// Whether the image shows the global rectangle `src` fitted into it; sample points near block edges and
// near the pointer are skipped. Returns the number of points that disagree (and -1 for too few points).
int mismatches(const Image& im, const QRectF& src, QPointF pointer) {
  const QRect fit = platform::fitRect(src.size(), QSize(im.w, im.h));
  int checked = 0, bad = 0;
  for (int oy = fit.top() + 4; oy < fit.bottom() - 4; oy += 9)
    for (int ox = fit.left() + 4; ox < fit.right() - 4; ox += 9) {
      const double gx = src.left() + (ox + 0.5 - fit.left()) * src.width() / fit.width();
      const double gy = src.top() + (oy + 0.5 - fit.top()) * src.height() / fit.height();
      const double ex = std::fmod(gx, kBlockW), ey = std::fmod(gy, kBlockH);
      const double margin = 3 * std::max(1.0, src.width() / fit.width());
      if (ex < margin || ex > kBlockW - margin || ey < margin || ey > kBlockH - margin) continue;
      if (std::abs(gx - pointer.x()) < 30 && std::abs(gy - pointer.y()) < 30) continue;
      ++checked;
      if (!near(im.at(ox, oy), blockColour(int(gx), int(gy)), 40)) ++bad;
    }
  return checked < 20 ? -1 : bad;
}

struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<QByteArray, int64_t>> got;  // jpeg, lens sequence when it was made
  void push(QByteArray j, int64_t seq) {
    std::lock_guard lk(mu);
    got.emplace_back(std::move(j), seq);
    cv.notify_all();
  }
  // Waits until the newest frame shows `src` (the lens settles within a few ticks; a still screen sends
  // a frame only when the lens moved) and returns it.
  std::optional<std::pair<QByteArray, int64_t>> showing(const QRectF& src, QPointF pointer) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return !got.empty() && mismatches(decode(got.back().first), src, pointer) == 0; }))
      return std::nullopt;
    return got.back();
  }
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "none"}), 0);
    ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "R", "1280/338x1080/190+1280+0", "none"}), 0);
    ASSERT_TRUE(painter.ok());
  }
  void movePointer(int gx, int gy) {
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", QString::number(gx), QString::number(gy)}), 0);
  }
  void startCapture(int w, int h, double zoom, TVFollow f) {
    ctl.start(w, h, zoom, f, [this](const capture::EncodedFrame& e) { frames.push(e.jpeg, ctl.currentSeq()); });
  }

  XvfbServer x{QStringLiteral("2560x1080x24")};
  Painter painter;
  Frames frames;
  CaptureController ctl{liveDesktop()};
};

// A 640x480 X server of the test's own and a connection to it that paints the root window (through the
// windows on it) and moves the pointer.
struct SmallScreen {
  XvfbServer x{QStringLiteral("640x480x24")};
  ::Display* dpy = x.ok() ? XOpenDisplay(nullptr) : nullptr;
  Window root = dpy ? DefaultRootWindow(dpy) : 0;
  GC gc = dpy ? XCreateGC(dpy, root, 0, nullptr) : nullptr;

  SmallScreen() {
    if (gc) XSetSubwindowMode(dpy, gc, IncludeInferiors);
  }
  ~SmallScreen() {
    if (!dpy) return;
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  void fill(uint32_t colour, int gx, int gy, int w, int h) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, root, gc, gx, gy, w, h);
  }
  void movePointer(int gx, int gy) {
    XWarpPointer(dpy, 0, root, 0, 0, 0, 0, gx, gy);
    XSync(dpy, False);
  }
};

// A stream of `source` on the 640x480 display, scaled to `out`.
platform::ScreenStreamConfig streamOf(QRectF source, QSize out) {
  platform::ScreenStreamConfig c;
  c.display = QRect(0, 0, 640, 480);
  c.sourceRect = source;
  c.width = out.width();
  c.height = out.height();
  return c;
}

}  // namespace

TEST_F(X11Capture, LensRegionsOnTheDisplayUnderThePointer) {
  EXPECT_TRUE(liveDesktop().grabber().canGrab());
  const QPointF right(1280, 0);
  movePointer(1280 + 500, 400);
  startCapture(360, 480, 2.0, TVFollow::Cursor);
  // Default lens: 180 x 240 points around the pointer on the right display.
  EXPECT_TRUE(frames.showing(QRectF(1280 + 410, 280, 180, 240), {1780, 400}));

  ctl.setZoom(4.0);  // 90 x 120
  EXPECT_TRUE(frames.showing(QRectF(1280 + 455, 340, 90, 120), {1780, 400}));

  ctl.setFollow(TVFollow::Full);  // the whole right display, letterboxed into 360 x 480
  {
    auto fr = frames.showing(QRectF(1280, 0, 1280, 1080), {1780, 400});
    ASSERT_TRUE(fr);
    const Image im = decode(fr->first);
    ASSERT_EQ(QSize(im.w, im.h), QSize(360, 480));
    EXPECT_TRUE(near(im.at(180, 5), 0, 12));  // black bar above the fitted display
  }

  ctl.setFollow(TVFollow::Cursor);
  ctl.setZoom(2.0);
  ctl.setPan(0.25, 0.1);  // from the centre (500, 400): +320, +108
  EXPECT_TRUE(frames.showing(QRectF(1280 + 730, 388, 180, 240), {1780, 400}));
}

TEST_F(X11Capture, PointingAtAFrameLandsWhereThatFrameShowed) {
  movePointer(300, 500);
  startCapture(360, 480, 2.0, TVFollow::Cursor);
  ctl.setFollow(TVFollow::Cursor);  // publishes the lens
  auto shown = frames.showing(QRectF(210, 380, 180, 240), {300, 500});
  ASSERT_TRUE(shown);
  const Image im = decode(shown->first);
  const int64_t seq = shown->second;

  // The pointer (and with it the lens) moves on before the phone's tap arrives.
  movePointer(1900, 300);
  for (int i = 0; i < 100 && ctl.currentSeq() == seq; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(ctl.currentSeq(), seq);

  ASSERT_TRUE(ctl.pointAt(0.25, 0.75, seq));
  const auto p = liveDesktop().displays().pointer();
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x(), 210 + 0.25 * 180, 1.0);
  EXPECT_NEAR(p->y(), 380 + 0.75 * 240, 1.0);
  // And the screen there has the colour the frame showed at that spot.
  EXPECT_TRUE(near(im.at(90, 360), blockColour(int(p->x()), int(p->y())), 40));
}

// The real grabber's frames say what they show, so a screen rectangle is covered where a zoomed lens on the
// second monitor shows it, and nowhere else.
TEST_F(X11Capture, TheMaskCoversItsScreenRectangleInALens) {
  capture::PrivacyMask mask;
  capture::CaptureDeps deps;
  deps.mask = &mask;
  CaptureController masked(liveDesktop(), deps);
  Frames got;
  movePointer(1280 + 500, 400);
  // A rectangle inside the lens (1690, 280, 180, 240) and one on the other monitor.
  mask.publish({QRectF(1700, 300, 50, 40), QRectF(100, 100, 300, 300)}, capture::rgb(250, 250, 250));
  masked.start(360, 480, 2.0, TVFollow::Cursor,
               [&](const capture::EncodedFrame& e) { got.push(e.jpeg, masked.currentSeq()); });
  Image im;
  for (int i = 0; i < 200 && im.w == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(got.mu);
    if (!got.got.empty()) im = decode(got.got.back().first);
  }
  ASSERT_EQ(QSize(im.w, im.h), QSize(360, 480));
  // Lens pixels are twice the screen's: the rectangle is (20, 40) to (120, 120) of the frame.
  // (JPEG blurs a few pixels at each edge.)
  for (QPoint p : {QPoint(28, 48), QPoint(112, 112), QPoint(70, 80)})
    EXPECT_TRUE(near(im.at(p.x(), p.y()), 0xfafafa, 16)) << p.x() << "," << p.y();
  for (QPoint p : {QPoint(12, 80), QPoint(128, 80), QPoint(70, 128), QPoint(300, 400)})
    EXPECT_TRUE(near(im.at(p.x(), p.y()), blockColour(1690 + p.x() / 2, 280 + p.y() / 2), 40)) << p.x() << "," << p.y();

  // Cleared, the still screen comes again uncovered.
  mask.clear();
  EXPECT_TRUE(got.showing(QRectF(1690, 280, 180, 240), {1780, 400}));
}

// The window system moves a watched window before the host hears of it (a window manager tells a dragged
// window nothing until the drag ends): the stream finds the window where it is at each grab, and the frames
// cover it there as well as where the host published it. A watched window the stream cannot find has the
// frames covered whole.
TEST_F(X11Capture, AWatchedWindowIsCoveredWhereTheWindowSystemHasIt) {
  ::Display* other = XOpenDisplay(nullptr);  // another client's connection: the "window manager"
  ASSERT_TRUE(other);
  const Window win = XCreateSimpleWindow(other, DefaultRootWindow(other), 200, 150, 300, 200, 0, 0, 0xffffff);
  XMapWindow(other, win);
  XSync(other, False);

  capture::PrivacyMask mask;
  capture::CaptureDeps deps;
  deps.mask = &mask;
  CaptureController masked(liveDesktop(), deps);
  struct Got {
    std::mutex mu;
    std::vector<capture::EncodedFrame> frames;
  } got;
  const platform::WatchedWindow watched{win, QRect(200, 150, 300, 200), QRectF(190, 140, 320, 220)};
  constexpr uint32_t kFill = 0xfa00fa;
  mask.publish({watched.cover}, capture::rgb(0xfa, 0, 0xfa), watched);
  movePointer(1200, 1000);
  // The left monitor, one screen pixel to one frame pixel.
  masked.start(1280, 1080, 1.0, TVFollow::Full, [&](const capture::EncodedFrame& e) {
    std::lock_guard lk(got.mu);
    got.frames.push_back(e);
  });
  // The newest frame grabbed after `since`, once one came.
  const auto frameAfter = [&](int64_t since) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(got.mu);
        if (!got.frames.empty() && got.frames.back().grabbedAt > since) return decode(got.frames.back().jpeg);
      }
      std::this_thread::sleep_for(10ms);
    }
    return Image{};
  };
  const auto now = [] { return base::mainQueue().now().count(); };

  // Where it was published: covered there, and only there.
  Image im = frameAfter(0);
  ASSERT_EQ(QSize(im.w, im.h), QSize(1280, 1080));
  EXPECT_TRUE(near(im.at(350, 250), kFill, 16));
  EXPECT_TRUE(near(im.at(540, 250), blockColour(540, 250), 40));

  // Moved by another client: the host's cover has not moved.
  XMoveWindow(other, win, 700, 600);
  XSync(other, False);
  const int64_t moved = now();
  XClearArea(other, DefaultRootWindow(other), 0, 0, 1, 1, True);  // damage, should the move's not be seen yet
  XSync(other, False);
  im = frameAfter(moved);
  ASSERT_EQ(im.w, 1280);
  for (QPoint p : {QPoint(850, 700), QPoint(705, 605), QPoint(995, 795), QPoint(350, 250)})
    EXPECT_TRUE(near(im.at(p.x(), p.y()), kFill, 16))
        << p.x() << "," << p.y() << ": " << std::hex << im.at(p.x(), p.y());
  EXPECT_TRUE(near(im.at(1100, 300), blockColour(1100, 300), 40));

  // A lens over it at twice the screen's size, around the pointer on the window: 180 x 240 points from
  // (760, 580), where the window's cover (690, 590) to (1010, 810) fills all but 10 rows at the top and bottom.
  masked.stop();
  movePointer(850, 700);
  masked.start(360, 480, 2.0, TVFollow::Cursor, [&](const capture::EncodedFrame& e) {
    std::lock_guard lk(got.mu);
    got.frames.push_back(e);
  });
  const int64_t lensAt = now();
  im = frameAfter(lensAt);
  ASSERT_EQ(QSize(im.w, im.h), QSize(360, 480));
  for (QPoint p : {QPoint(4, 28), QPoint(355, 28), QPoint(180, 240), QPoint(4, 452), QPoint(355, 452)})
    EXPECT_TRUE(near(im.at(p.x(), p.y()), kFill, 16)) << p.x() << "," << p.y();
  EXPECT_TRUE(near(im.at(60, 6), blockColour(790, 583), 40));

  // Gone: nothing tells where it is.
  XDestroyWindow(other, win);
  XSync(other, False);
  const int64_t gone = now();
  XClearArea(other, DefaultRootWindow(other), 0, 0, 1, 1, True);
  XSync(other, False);
  im = frameAfter(gone);
  ASSERT_EQ(im.w, 360);
  for (QPoint p : {QPoint(60, 6), QPoint(4, 475), QPoint(180, 240)})
    EXPECT_TRUE(near(im.at(p.x(), p.y()), kFill, 16)) << p.x() << "," << p.y();
  masked.stop();
  XCloseDisplay(other);
}

TEST(X11Grabber, ReportsTheLostDisplayAndCannotGrabWithoutOne) {
  std::mutex mu;
  std::condition_variable cv;
  QString stopped;
  int frames = 0;
  {
    auto x = std::make_unique<XvfbServer>(QStringLiteral("640x480x24"));
    ASSERT_TRUE(x->ok());
    const platform::ScreenStreamConfig c = streamOf(QRectF(0, 0, 640, 480), {320, 240});
    platform::ScreenStreamHandlers h;
    h.onFrame = [&](platform::ScreenFrame f) {
      std::lock_guard lk(mu);
      EXPECT_EQ(f.width, 320);
      EXPECT_EQ(f.height, 240);
      ++frames;
      cv.notify_all();
    };
    h.onStopped = [&](QString why) {
      std::lock_guard lk(mu);
      stopped = why;
      cv.notify_all();
    };
    QString error;
    auto s = liveDesktop().grabber().startStream(c, h, &error);
    ASSERT_TRUE(s) << error.toStdString();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return frames >= 1; }));
    }
    x.reset();  // the X server goes away under the stream
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !stopped.isEmpty(); }));
    }
    EXPECT_FALSE(liveDesktop().grabber().canGrab());
  }
}

TEST(GrabPacer, KeepsTheRateThroughLateWakeUpsAndGivesUpLongStalls) {
  using platform::GrabPacer;
  using Clock = GrabPacer::Clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
  const Clock::time_point t0{};
  GrabPacer pacer(t0);
  std::vector<Clock::time_point> grabs;
  uint32_t rnd = 1;
  Clock::time_point now = t0;
  // Ten seconds of wake-ups up to 5 ms late, with a 60 ms stall every second.
  while (now < t0 + 10s) {
    now = std::max(now, pacer.nextAt(period));
    rnd = rnd * 1664525u + 1013904223u;
    now += std::chrono::microseconds(rnd % 5000);
    if (grabs.size() % 30 == 15) now += 60ms;
    pacer.grabbed(now, period);
    grabs.push_back(now);
  }
  const auto count = [&](Clock::time_point from, Clock::time_point to) {
    return std::count_if(grabs.begin(), grabs.end(), [&](auto t) { return t >= from && t < to; });
  };
  EXPECT_GE(count(t0, t0 + 10s), 299);
  EXPECT_LE(count(t0, t0 + 10s), 301);
  for (int s = 0; s < 9; ++s) EXPECT_LE(count(t0 + s * 1s, t0 + (s + 1) * 1s), 30 + GrabPacer::kMaxSlotsBehind + 1);
  for (size_t i = 1; i < grabs.size(); ++i) EXPECT_GE(grabs[i] - grabs[i - 1], period / 2);

  // A one-second stall: a few slots are made up, the rest are given up.
  now += 1s;
  const Clock::time_point resumed = now;
  for (int i = 0; i < 60; ++i) {
    now = std::max(now, pacer.nextAt(period));
    pacer.grabbed(now, period);
    grabs.push_back(now);
  }
  EXPECT_LE(count(resumed, resumed + 1s), 30 + GrabPacer::kMaxSlotsBehind + 1);
  EXPECT_GE(count(resumed, resumed + 1s), 30);
}

TEST(X11Grabber, GrabsOnlyWhenTheSourceChanged) {
  SmallScreen screen;
  ASSERT_TRUE(screen.x.ok());
  ASSERT_TRUE(screen.dpy);
  auto fill = [&](uint32_t colour, int gx, int gy) {
    screen.fill(colour, gx, gy, 40, 40);
    XSync(screen.dpy, False);
  };
  fill(0x204080, 0, 0);
  screen.movePointer(600, 450);  // away from the source

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  platform::ScreenStreamConfig c = streamOf(QRectF(0, 0, 320, 240), {320, 240});
  platform::ScreenStreamHandlers h;
  h.onFrame = [&](platform::ScreenFrame f) {
    std::lock_guard lk(mu);
    frames.emplace_back(f.data, f.data + static_cast<size_t>(f.stride) * f.height);
    cv.notify_all();
  };
  QString error;
  auto s = liveDesktop().grabber().startStream(c, h, &error);
  ASSERT_TRUE(s) << error.toStdString();
  auto count = [&] {
    std::lock_guard lk(mu);
    return frames.size();
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 3s, [&] { return frames.size() >= n; });
  };
  auto pixel = [&](int ox, int oy) {
    std::lock_guard lk(mu);
    const uint8_t* p = &frames.back()[(static_cast<size_t>(oy) * 320 + ox) * 4];
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(pixel(10, 10), 0x204080u);

  // A still screen and a change outside the source: nothing to grab (ten frame slots pass).
  std::this_thread::sleep_for(350ms);
  fill(0xff0000, 500, 400);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(count(), 1u);

  // Inside the source: the change shows.
  fill(0x30c050, 0, 0);
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(pixel(10, 10), 0x30c050u);
  // The pointer coming into it, and another source rectangle.
  screen.movePointer(200, 150);
  EXPECT_TRUE(waitFor(count() + 1));
  c.sourceRect = QRectF(320, 240, 320, 240);
  const size_t before = count();
  s->updateConfiguration(c);
  ASSERT_TRUE(waitFor(before + 1));
  EXPECT_EQ(pixel(180 + 10, 160 + 10), 0xff0000u);  // the block painted at (500, 400)
}

// A small change in a real window reaches the JPEG coder as the few rows it touched: the coder codes only
// their bands again, and what it gives is what coding the whole new frame gives.
TEST(X11Grabber, FramesTellTheCoderWhichRowsChanged) {
  SmallScreen screen;
  ASSERT_TRUE(screen.x.ok());
  ASSERT_TRUE(screen.dpy);
  ::Display* dpy = screen.dpy;
  // Detail behind everything, so that no band codes to nearly nothing.
  for (int y = 0; y < 480; y += 12)
    for (int x0 = 0; x0 < 640; x0 += 20)
      screen.fill(uint32_t(x0 * 3 % 256) << 16 | uint32_t(y * 5 % 256) << 8 | uint32_t(x0 + y) % 256, x0, y, 20, 12);
  // A window at (100, 100); the block that changes is at (40, 30) inside it: (140, 130) to (200, 160).
  const Window win = XCreateSimpleWindow(dpy, screen.root, 100, 100, 200, 150, 0, 0, 0x808080);
  XSelectInput(dpy, win, ExposureMask);
  XMapWindow(dpy, win);
  for (XEvent ev; XWindowEvent(dpy, win, ExposureMask, &ev), ev.xexpose.count != 0;) {
  }
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  auto paintBlock = [&](uint32_t colour) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, win, gc, 40, 30, 60, 30);
    XSync(dpy, False);
  };

  struct Case {
    const char* name;
    QRectF source;
    QSize out;  // bands of 16 rows
    QPoint pointerFrom, pointerTo;
    bool blockChanges;
    int mostBands;  // that one change may make the coder code again
  };
  const Case cases[] = {
      // Rows 130 to 160 halved, the filter's reach on each side: bands 4 and 5, perhaps 3 or 6.
      {"the whole display halved", QRectF(0, 0, 640, 480), {320, 240}, {620, 460}, {620, 460}, true, 3},
      // Rows 70 to 100 of the lens doubled: 140 to 200 and the reach, bands 8 to 12.
      {"a lens doubled", QRectF(80, 60, 160, 120), {320, 240}, {620, 460}, {620, 460}, true, 6},
      {"a quarter unscaled", QRectF(0, 0, 320, 240), {320, 240}, {620, 460}, {620, 460}, true, 3},
      // Rows 130 to 160 at a quarter: 32 to 40, band 2 and perhaps one beside it.
      {"the whole display at a quarter", QRectF(0, 0, 640, 480), {160, 120}, {620, 460}, {620, 460}, true, 2},
      // The pointer leaving rows near 200 for rows near 40: the rows it left and the ones it came to.
      {"the pointer moving in the halved display", QRectF(0, 0, 640, 480), {320, 240}, {300, 400}, {300, 80}, false, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    screen.movePointer(k.pointerFrom.x(), k.pointerFrom.y());
    paintBlock(0x2060a0);

    struct Coded {
      int bands;
      bool sameAsWhole;
      uint32_t centre;  // the frame's pixel at the block's centre
    };
    // The block's centre, (170, 145) on the screen, in the frame.
    const QPoint centre(int((170 - k.source.x()) * k.out.width() / k.source.width()),
                        int((145 - k.source.y()) * k.out.height() / k.source.height()));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Coded> coded;
    capture::FrameCoder coder;
    const platform::ScreenStreamConfig c = streamOf(k.source, k.out);
    platform::ScreenStreamHandlers h;
    h.onFrame = [&](platform::ScreenFrame f) {
      QByteArray kept, whole;
      const bool ok = coder.encode(f, 70, &kept);
      capture::FrameCoder fresh;
      const bool freshOk = fresh.encode(f, 70, &whole);
      const uint8_t* at = f.data + size_t(centre.y()) * f.stride + centre.x() * 4;
      std::lock_guard lk(mu);
      coded.push_back({coder.bandsCodedLast(), ok && freshOk && kept == whole,
                       uint32_t(at[2]) << 16 | uint32_t(at[1]) << 8 | at[0]});
      cv.notify_all();
    };
    // Until n frames came and, for a block that changes, the newest shows it in `colour` (scaling may round).
    auto waitFor = [&](size_t n, std::optional<uint32_t> colour = std::nullopt) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 3s,
                         [&] { return coded.size() >= n && (!colour || near(coded.back().centre, *colour, 6)); });
    };
    QString error;
    auto s = liveDesktop().grabber().startStream(c, h, &error);
    ASSERT_TRUE(s) << error.toStdString();
    ASSERT_TRUE(waitFor(1));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(coded[0].bands, (k.out.height() + 15) / 16);  // the first frame is coded whole
    }
    for (int i = 1; i <= 4; ++i) {
      std::this_thread::sleep_for(50ms);  // past the frame slot of the change before
      const uint32_t colour = i % 2 ? 0xe04020 : 0x20c040;
      if (k.blockChanges) paintBlock(colour);
      const QPoint p = i % 2 ? k.pointerTo : k.pointerFrom;
      screen.movePointer(p.x(), p.y());
      ASSERT_TRUE(waitFor(size_t(i + 1), k.blockChanges ? std::optional(colour) : std::nullopt)) << "change " << i;
    }
    s.reset();
    std::lock_guard lk(mu);
    for (size_t i = 1; i < coded.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(coded[i].sameAsWhole);
      EXPECT_GE(coded[i].bands, 1);
      EXPECT_LE(coded[i].bands, k.mostBands);
    }
  }
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
}
