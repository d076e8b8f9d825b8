// The privacy mask: where a screen rectangle lands in a frame (X11 lenses and letterboxes, a second monitor,
// Wayland buffers at a scale through the coordinate mapping), the filling of a copy, and the controller's
// frame path, which masks every frame before it is coded or handed on and drops those grabbed before the
// mask changed.
#include "capture/privacy_mask.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "capture/capture_controller.h"
#include "capture_fakes.h"
#include "platform/linux/pipewire_screen_grabber.h"
#include "platform/linux/wayland_coordinates.h"

using capture::applyMask;
using capture::framePixels;
using capture::MaskValue;
using capture::PrivacyMask;
using platform::ScreenFrame;

namespace {

// Where an X11 frame's picture is: the root pixels grabbed, scaled to fit the output.
struct Shown {
  QRectF shows;
  QRect picture;
};

Shown x11(const QRectF& grabbed, QSize out) { return {grabbed, platform::fitRect(grabbed.size(), out)}; }

// Where a Wayland frame's picture is: the lens (local to `display`) in the stream's buffer pixels, mapped back.
Shown wayland(const platform::wayland::Coordinates& coords, const QRect& display, const QRectF& lens, QSize buffer,
              QSize out) {
  const QRect px = coords.bufferRect(40, display, lens, buffer);
  return {platform::shownGlobal(coords, 40, px, buffer), platform::fitRect(QSizeF(px.size()), out)};
}

platform::wayland::Coordinates gnome(bool physical, double scale, QRect layout, QRect randr, QSize buffer) {
  using namespace platform::wayland;
  return Coordinates({{40, layout.x(), layout.y(), layout.width(), layout.height()}}, {randr}, {{40, buffer}},
                     DesktopLayout{physical, {{layout, scale}}});
}

}  // namespace

TEST(PrivacyMask, ScreenRectanglesLandOnTheFramePixelsThatShowThem) {
  const auto logical2 = gnome(false, 2, {0, 0, 1280, 720}, {0, 0, 1280, 720}, {2560, 1440});
  const auto physical2 = gnome(true, 2, {0, 0, 2560, 1440}, {0, 0, 2560, 1440}, {2560, 1440});
  struct Case {
    const char* name;
    Shown at;
    QRectF window;  // global
    QRect want;     // frame pixels
  } cases[] = {
      {"X11, whole display one to one",
       x11({0, 0, 1920, 1080}, {1920, 1080}),
       {730, 300, 460, 470},
       {730, 300, 460, 470}},
      {"X11, a zoomed lens doubles it", x11({100, 50, 180, 240}, {360, 480}), {150, 100, 20, 20}, {100, 100, 40, 40}},
      {"X11, only the part inside the lens", x11({100, 50, 180, 240}, {360, 480}), {0, 0, 200, 100}, {0, 0, 200, 100}},
      // 1440 x 900 into 360 x 480: a quarter, below a bar of 127 rows; 112.5 rounds out to 112.
      {"X11, letterboxed",
       x11({0, 0, 1440, 900}, {360, 480}),
       {720, 450, 144, 90},
       QRect(QPoint(180, 239), QPoint(215, 261))},
      {"X11, second monitor misses a window on the first",
       x11({1920, 0, 1280, 1024}, {1280, 1024}),
       {700, 300, 460, 470},
       {}},
      {"X11, second monitor shows its part of a window across both",
       x11({1920, 0, 1280, 1024}, {1280, 1024}),
       {1800, 100, 400, 300},
       {0, 100, 280, 300}},
      {"Wayland logical layout at 2, a lens",
       wayland(logical2, {0, 0, 1280, 720}, {100, 50, 180, 240}, {2560, 1440}, {360, 480}),
       {150, 100, 20, 20},
       {100, 100, 40, 40}},
      // Half a global unit is one buffer pixel; the frame shows 1280 x 720 units in 640 x 360 pixels.
      {"Wayland logical layout at 2, whole display halved",
       wayland(logical2, {0, 0, 1280, 720}, {0, 0, 1280, 720}, {2560, 1440}, {640, 360}),
       {100.5, 10, 200, 100},
       QRect(QPoint(50, 5), QPoint(150, 54))},
      {"Wayland physical layout at 2, one to one",
       wayland(physical2, {0, 0, 2560, 1440}, {0, 0, 2560, 1440}, {2560, 1440}, {2560, 1440}),
       {730, 300, 460, 470},
       {730, 300, 460, 470}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framePixels(c.window, c.at.shows, c.at.picture), c.want);
  }
}

namespace {

// A w x h BGRA frame of one colour in its own buffer.
struct Solid {
  Solid(int w, int h, uint32_t bgra) : px(std::make_shared<std::vector<uint32_t>>(size_t(w) * h, bgra)) {
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.data = reinterpret_cast<const uint8_t*>(px->data());
    f.hold = px;
  }
  uint32_t at(const ScreenFrame& g, int x, int y) const {
    return *reinterpret_cast<const uint32_t*>(g.data + size_t(y) * g.stride + size_t(x) * 4);
  }
  std::shared_ptr<std::vector<uint32_t>> px;
  ScreenFrame f;
};

}  // namespace

TEST(PrivacyMask, FillsACopyAndOnlyWhereTheMaskFalls) {
  const MaskValue mask{{QRectF(10, 10, 20, 10), QRectF(5000, 0, 10, 10)}, capture::rgb(11, 14, 26), 0, false, {}};
  Solid s(64, 48, 0xff336699u);
  s.f.shows = QRectF(0, 0, 64, 48);
  s.f.picture = QRect(0, 0, 64, 48);
  std::vector<QRect> covered;
  const ScreenFrame out = applyMask(s.f, mask, &covered);
  EXPECT_EQ(covered, std::vector<QRect>{QRect(10, 10, 20, 10)});
  EXPECT_NE(out.data, s.f.data);
  EXPECT_EQ(s.at(out, 10, 10), 0xff0b0e1au);  // BGRA of the fill
  EXPECT_EQ(s.at(out, 29, 19), 0xff0b0e1au);
  EXPECT_EQ(s.at(out, 30, 19), 0xff336699u);
  EXPECT_EQ(s.at(out, 10, 20), 0xff336699u);
  EXPECT_EQ(s.at(s.f, 15, 15), 0xff336699u);  // the stream's own buffer is as grabbed

  // A frame that does not say what it shows is covered whole; one the mask misses goes as it is.
  Solid blind(8, 8, 0xff336699u);
  const ScreenFrame all = applyMask(blind.f, mask, &covered);
  EXPECT_EQ(covered, std::vector<QRect>{QRect(0, 0, 8, 8)});
  EXPECT_EQ(blind.at(all, 7, 7), 0xff0b0e1au);
  s.f.shows = QRectF(1000, 1000, 64, 48);
  EXPECT_EQ(applyMask(s.f, mask, &covered).data, s.f.data);
  EXPECT_TRUE(covered.empty());
}

// What a stream adds for the watched window: the window's cover, moved and grown with the window from the
// place it was worked out for to where the stream found the window; and a frame whose stream could not tell,
// or a mask that covers everything, filled whole.
TEST(PrivacyMask, AlsoCoversWhatTheStreamFoundAndEverythingWhenToldTo) {
  const platform::WatchedWindow watched{42, QRect(730, 300, 460, 470), QRectF(706, 276, 508, 518)};
  struct Found {
    const char* name;
    QRect at;
    QRectF want;
  } moves[] = {
      {"where it was published", QRect(730, 300, 460, 470), QRectF(706, 276, 508, 518)},
      {"moved", QRect(100, 50, 460, 470), QRectF(76, 26, 508, 518)},
      {"moved and taller", QRect(100, 50, 460, 500), QRectF(76, 26, 508, 548)},
  };
  for (const Found& m : moves) EXPECT_EQ(watched.coverAt(m.at), m.want) << m.name;

  const MaskValue rects{{QRectF(10, 10, 20, 10)}, capture::rgb(11, 14, 26), 0, false, {}};
  const MaskValue whole{{}, capture::rgb(11, 14, 26), 0, true, {}};
  const MaskValue none;
  const QRect all(0, 0, 64, 48);
  struct Case {
    const char* name;
    const MaskValue* mask;
    std::vector<QRectF> covers;
    bool coverWhole;
    std::vector<QRect> want;
  } cases[] = {
      {"the published rectangles", &rects, {}, false, {QRect(10, 10, 20, 10)}},
      {"and the stream's", &rects, {QRectF(40, 30, 10, 10)}, false, {QRect(10, 10, 20, 10), QRect(40, 30, 10, 10)}},
      {"the stream's clipped to the picture",
       &rects,
       {QRectF(60, 40, 30, 30)},
       false,
       {QRect(10, 10, 20, 10), QRect(60, 40, 4, 8)}},
      {"the stream could not tell", &rects, {}, true, {all}},
      {"a mask over everything", &whole, {}, false, {all}},
      {"no mask: nothing", &none, {QRectF(40, 30, 10, 10)}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Solid s(64, 48, 0xff336699u);
    s.f.shows = QRectF(0, 0, 64, 48);
    s.f.picture = all;
    s.f.covers = c.covers;
    s.f.coverWhole = c.coverWhole;
    std::vector<QRect> covered;
    const ScreenFrame out = applyMask(s.f, *c.mask, &covered);
    EXPECT_EQ(covered, c.want);
    for (const QRect& r : c.want) {
      EXPECT_EQ(s.at(out, r.left(), r.top()), 0xff0b0e1au);
      EXPECT_EQ(s.at(out, r.right(), r.bottom()), 0xff0b0e1au);
    }
    if (c.want.empty()) {
      EXPECT_EQ(out.data, s.f.data);
    }
  }

  PrivacyMask mask;
  mask.publish({watched.cover}, capture::rgb(11, 14, 26), watched);
  EXPECT_EQ(mask.watched(), watched);
  mask.publishWhole(capture::rgb(11, 14, 26));
  EXPECT_TRUE(mask.current().whole);
  EXPECT_FALSE(mask.current().empty());
  EXPECT_EQ(mask.watched().id, 0u);
  mask.clear();
  EXPECT_TRUE(mask.current().empty());
}

namespace {

struct Rig {
  Rig() {
    mc.clock.advanceSeconds(100);
    capture::CaptureDeps d;
    d.onMainQueue = true;
    d.mask = &mask;
    c = std::make_unique<capture::CaptureController>(*desktop, d);
  }
  ~Rig() { c.reset(); }
  void run() { mc.clock.runPending(); }
  // A frame of the live stream as the X11 grabber makes it: the whole 1440 x 900 display at 360 x 225 in the
  // middle of 360 x 480, grabbed now.
  void deliver(uint64_t serial, std::optional<int64_t> grabbedAt = std::nullopt) {
    Solid s(360, 480, 0xff336699u);
    s.f.shows = QRectF(0, 0, 1440, 900);
    s.f.picture = QRect(0, 127, 360, 225);
    s.f.grabbedAt = grabbedAt.value_or(base::mainQueue().now().count());
    s.f.streamId = 7;
    s.f.serial = serial;
    s.f.changedRows = std::make_shared<const std::vector<platform::RowSpan>>(1, platform::RowSpan{0, 1});
    grabber.live->handlers.onFrame(s.f);
    run();
  }

  base::ScopedManualClock mc;
  FakeDisplays displays;
  FakeGrabber grabber;
  FakeCaretSource caret;
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.grabber = fakes::borrow(grabber);
    b.displays = fakes::borrow(displays);
    b.caret = fakes::borrow(caret);
  });
  PrivacyMask mask;
  std::unique_ptr<capture::CaptureController> c;
};

uint32_t pixel(const ScreenFrame& f, int x, int y) {
  return *reinterpret_cast<const uint32_t*>(f.data + size_t(y) * f.stride + size_t(x) * 4);
}

}  // namespace

// The direct cast's raw frames: masked before the encoder sees them.
TEST(PrivacyMask, RawFramesAreMaskedAndThoseGrabbedBeforeAChangeAreDropped) {
  Rig r;
  std::vector<ScreenFrame> got;
  r.c->start(360, 480, 1.0, capture::TVFollow::Full, {}, [&](const ScreenFrame& f) { got.push_back(f); });
  r.run();
  ASSERT_TRUE(r.grabber.live);
  r.deliver(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pixel(got[0], 100, 200), 0xff336699u);
  EXPECT_TRUE(got[0].changedRows);

  const int64_t before = base::mainQueue().now().count();
  r.mc.clock.advanceSeconds(0.01);
  r.mask.publish({QRectF(400, 400, 400, 200)}, capture::rgb(11, 14, 26));  // frame pixels (100, 227) to (200, 277)
  r.deliver(2, before);  // grabbed while the mask was not yet in force: not sent at all
  EXPECT_EQ(got.size(), 1u);
  r.deliver(3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(pixel(got[1], 100, 227), 0xff0b0e1au);
  EXPECT_EQ(pixel(got[1], 199, 276), 0xff0b0e1au);
  EXPECT_EQ(pixel(got[1], 99, 227), 0xff336699u);
  EXPECT_EQ(pixel(got[1], 200, 276), 0xff336699u);
  EXPECT_FALSE(got[1].changedRows);  // the covered pixels moved: any row may differ from the last frame
  r.deliver(4);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[2].changedRows);  // the same cover: the stream's rows stand

  // A still screen sends nothing by itself: the stream is asked for a frame after each change of the mask.
  const int asked = r.grabber.live->redelivers;
  r.mc.clock.advanceSeconds(0.3);  // past the first tick
  EXPECT_EQ(r.grabber.live->redelivers, asked + 1);
  r.mc.clock.advanceSeconds(0.1);
  EXPECT_EQ(r.grabber.live->redelivers, asked + 1);
  r.mask.clear();
  r.mc.clock.advanceSeconds(0.1);
  EXPECT_EQ(r.grabber.live->redelivers, asked + 2);
  r.deliver(5);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(pixel(got[3], 150, 250), 0xff336699u);
  EXPECT_FALSE(got[3].changedRows);
}

// The stream reads the window to watch from the mask at each grab, and what it found is covered too.
TEST(PrivacyMask, TheStreamWatchesTheMasksWindowAndItsCoversAreFilled) {
  Rig r;
  std::vector<ScreenFrame> got;
  r.c->start(360, 480, 1.0, capture::TVFollow::Full, {}, [&](const ScreenFrame& f) { got.push_back(f); });
  r.run();
  ASSERT_TRUE(r.grabber.live);
  ASSERT_TRUE(r.grabber.live->handlers.watched);
  EXPECT_EQ(r.grabber.live->handlers.watched().id, 0u);
  const platform::WatchedWindow w{9, QRect(410, 410, 380, 180), QRectF(400, 400, 400, 200)};
  r.mask.publish({w.cover}, capture::rgb(11, 14, 26), w);
  EXPECT_EQ(r.grabber.live->handlers.watched(), w);
  r.mc.clock.advanceSeconds(0.01);

  // The X11 frame path: 1440 x 900 at a quarter into 360 x 225 below 127 rows of bar.
  Solid s(360, 480, 0xff336699u);
  s.f.shows = QRectF(0, 0, 1440, 900);
  s.f.picture = QRect(0, 127, 360, 225);
  s.f.grabbedAt = base::mainQueue().now().count();
  s.f.covers = {QRectF(0, 0, 400, 200)};  // where the stream found the window: frame pixels (0, 127) to (100, 177)
  r.grabber.live->handlers.onFrame(s.f);
  r.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pixel(got[0], 0, 127), 0xff0b0e1au);
  EXPECT_EQ(pixel(got[0], 99, 176), 0xff0b0e1au);
  EXPECT_EQ(pixel(got[0], 100, 227), 0xff0b0e1au);  // and where it was published
  EXPECT_EQ(pixel(got[0], 150, 200), 0xff336699u);
  EXPECT_EQ(pixel(got[0], 100, 177), 0xff336699u);
}

// The screen view's and the browser's JPEG: coded from the masked pixels.
TEST(PrivacyMask, JpegFramesAreCodedFromTheMaskedPixels) {
  Rig r;
  std::vector<QByteArray> got;
  r.c->start(360, 480, 1.0, capture::TVFollow::Full, [&](const capture::EncodedFrame& e) { got.push_back(e.jpeg); });
  r.run();
  ASSERT_TRUE(r.grabber.live);
  r.mask.publish({QRectF(400, 400, 400, 200)}, capture::rgb(250, 250, 250));
  r.deliver(1);
  ASSERT_EQ(got.size(), 1u);
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> rgb(360 * 480 * 3);
  ASSERT_EQ(tjDecompress2(h, reinterpret_cast<const unsigned char*>(got[0].constData()), got[0].size(), rgb.data(), 360,
                          0, 480, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  const auto at = [&](int x, int y) { return &rgb[(size_t(y) * 360 + x) * 3]; };
  for (int c = 0; c < 3; ++c) EXPECT_GT(at(150, 250)[c], 230) << c;  // inside the cover
  EXPECT_LT(std::abs(at(300, 150)[0] - 0x33), 16);                   // the screen around it
  EXPECT_LT(std::abs(at(300, 150)[2] - 0x99), 16);
}
