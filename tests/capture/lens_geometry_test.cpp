// The lens's geometry on its own: sizes, zoom limits, regions, HiDPI units, the published fields, the
// pointer's mapping both ways.
#include "capture/lens_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using capture::LensGeometry;
using capture::TVFollow;
using capture::TVLens;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expectRect(const QRectF& got, const QRectF& want) {
  EXPECT_NEAR(got.x(), want.x(), 1e-6);
  EXPECT_NEAR(got.y(), want.y(), 1e-6);
  EXPECT_NEAR(got.width(), want.width(), 1e-6);
  EXPECT_NEAR(got.height(), want.height(), 1e-6);
}

// A lens started as the controller starts one, on one display, its region where the mode puts it.
LensGeometry started(int64_t w, int64_t h, double zoom, TVFollow f, QRectF frame = {0, 0, 1440, 900}, double scale = 1,
                     double unitsPerPoint = 1, QPointF pointer = {700, 450}) {
  LensGeometry g;
  g.start(w, h, zoom, f);
  g.setDisplay(frame, scale, unitsPerPoint);
  g.region = g.focusRegion([] { return std::nullopt; }, [&] { return pointer; });
  return g;
}

}  // namespace

TEST(LensGeometry, StartClampsSidesAndZoomBeforeAnyRegion) {
  struct Case {
    int64_t w, h;
    double zoom;
    TVFollow follow;
    QSize out;
    double wantZoom;
    bool nat;
    QRectF region;
  };
  // Display 1440 x 900 at scale 1, pointer at (700, 450).
  const Case cases[] = {
      {100, 90, 2.0, TVFollow::Cursor, {120, 120}, 2.0, false, {610, 360, 180, 180}},  // lifted to 120 x 120
      {360, 480, 2.0, TVFollow::Cursor, {360, 480}, 2.0, false, {610, 330, 180, 240}},
      {360, 480, 0.0, TVFollow::Cursor, {360, 480}, 1.0, true, {520, 210, 360, 480}},    // detent: one pixel each
      {360, 480, -3, TVFollow::Cursor, {360, 480}, 1.0, true, {520, 210, 360, 480}},     // any zoom <= 0
      {360, 480, kNaN, TVFollow::Cursor, {360, 480}, 2.0, false, {610, 330, 180, 240}},  // not finite: 2
      {360, 480, kInf, TVFollow::Cursor, {360, 480}, 2.0, false, {610, 330, 180, 240}},
      {360, 480, 0.3, TVFollow::Cursor, {360, 480}, 0.4, false, {362.5, 0, 675, 900}},  // start clamps to 0.4
      {360, 480, 50, TVFollow::Cursor, {360, 480}, 8.0, false, {677.5, 420, 45, 60}},   // capped at 8
      {360, 480, 2.0, TVFollow::Full, {360, 480}, 2.0, false, {0, 0, 1440, 900}},       // whole display, any aspect
      {1'000'000, 1LL << 40, 2.0, TVFollow::Full, {4096, 4096}, 2.0, false, {0, 0, 1440, 900}},
      {-5, 0, 2.0, TVFollow::Cursor, {120, 120}, 2.0, false, {610, 360, 180, 180}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " zoom " << k.zoom);
    const LensGeometry g = started(k.w, k.h, k.zoom, k.follow);
    EXPECT_EQ(QSize(g.outW, g.outH), k.out);
    EXPECT_DOUBLE_EQ(g.zoom, k.wantZoom);
    EXPECT_EQ(g.nativeDetent, k.nat);
    expectRect(g.region, k.region);
  }
}

TEST(LensGeometry, SetZoomClampsLowerThanAStart) {
  struct Case {
    double z;
    double wantZoom;
    bool nat;
  };
  // The detent at scale 1 and 480 wide is 0.75; a zoom that is not finite leaves the start's 2.
  const Case cases[] = {{0.3, 0.3, false}, {0.2, 0.2, false}, {0.1, 0.2, false},  {50, 8.0, false},
                        {0, 0.75, true},   {-1, 0.75, true},  {kNaN, 2.0, false}, {kInf, 2.0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.z);
    LensGeometry g = started(480, 360, 2.0, TVFollow::Cursor);
    g.setZoom(k.z);
    EXPECT_DOUBLE_EQ(g.zoom, k.wantZoom);
    EXPECT_EQ(g.nativeDetent, k.nat);
  }
  // Landscape output, so that the region is not capped by the display's height: 0.3 shows 1200 points, which
  // a start (0.4 at least) cannot.
  LensGeometry wide = started(480, 360, 0.3, TVFollow::Cursor);
  EXPECT_NEAR(wide.regionAround({700, 450}, 0.5).width(), 900, 1e-9);
  wide.setZoom(0.3);
  wide.region = wide.regionAround({700, 450}, 0.5);
  EXPECT_NEAR(wide.region.width(), 1200, 1e-9);
  EXPECT_NEAR(wide.lens(false).zoom, 0.3, 1e-9);
  // 0.2 is 1800 wide, capped to 1440, then 1080 high exceeds 900: 1200 x 900.
  wide.setZoom(0.2);
  wide.region = wide.regionAround({700, 450}, 0.5);
  expectRect(wide.region, {100, 0, 1200, 900});
  EXPECT_NEAR(wide.lens(false).zoom, 360.0 / 1200, 1e-9);
  // Portrait: 1800 wide is capped to 1440, then 1920 high exceeds 900: 675 x 900.
  LensGeometry tall = started(360, 480, 2.0, TVFollow::Cursor);
  tall.setZoom(0.2);
  tall.region = tall.regionAround({700, 450}, 0.5);
  expectRect(tall.region, {362.5, 0, 675, 900});
  EXPECT_NEAR(tall.lens(false).zoom, 360.0 / 675, 1e-9);
  // Leaving the detent for a zoom and back.
  LensGeometry g = started(360, 480, 0, TVFollow::Cursor, {0, 0, 2560, 1440}, 2);
  EXPECT_DOUBLE_EQ(g.zoom, 2.0);
  g.setZoom(3);
  EXPECT_FALSE(g.nativeDetent);
  g.setZoom(0);
  EXPECT_TRUE(g.nativeDetent);
  EXPECT_DOUBLE_EQ(g.zoom, 2.0);
}

// The lens counts points, the detent pixels, a frame global units: on a scaled display the three differ.
TEST(LensGeometry, HiDpiRegionsZoomMagAndQuality) {
  struct Case {
    const char* name;
    QRectF frame;
    double scale, unitsPerPoint;
    double zoom2Width, detentWidth;  // region widths in global units
    int zoom2Quality;                // magnification 2 / scale
  };
  // A 2560 x 1440 monitor: its frame in pixels where Xwayland counts physical pixels (units per point =
  // scale), in points where it counts logical ones.
  const Case cases[] = {
      {"scale 1", {0, 0, 2560, 1440}, 1, 1, 180, 360, 70},
      {"logical 1.25", {0, 0, 2048, 1152}, 1.25, 1, 180, 288, 64},
      {"physical 1.25", {0, 0, 2560, 1440}, 1.25, 1.25, 225, 360, 64},
      {"logical 1.5", {0, 0, 1707, 960}, 1.5, 1, 180, 240, 60},
      {"physical 1.5", {0, 0, 2560, 1440}, 1.5, 1.5, 270, 360, 60},
      {"logical 2", {0, 0, 1280, 720}, 2, 1, 180, 180, 55},
      {"physical 2", {0, 0, 2560, 1440}, 2, 2, 360, 360, 55},
      {"logical 1.4953", {0, 0, 1712, 963}, 2560.0 / 1712.0, 1, 180, 360 / (2560.0 / 1712.0), 60},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LensGeometry g = started(360, 480, 2.0, TVFollow::Cursor, k.frame, k.scale, k.unitsPerPoint, k.frame.center());
    EXPECT_NEAR(g.region.width(), k.zoom2Width, 1e-9);
    EXPECT_NEAR(g.region.height(), k.zoom2Width * 480 / 360, 1e-9);
    TVLens l = g.lens(false);
    EXPECT_NEAR(l.zoom, 2.0, 1e-9);  // 180 points whatever the scale
    EXPECT_NEAR(l.mag, 2.0 / k.scale, 1e-9);
    EXPECT_EQ(g.jpegQuality(), k.zoom2Quality);

    g.setZoom(0);
    g.region = g.regionAround(k.frame.center() - k.frame.topLeft(), 0.5);
    EXPECT_NEAR(g.region.width(), k.detentWidth, 1e-9);
    EXPECT_NEAR(g.region.width() / k.unitsPerPoint * k.scale, 360, 1e-9);  // 360 captured pixels
    l = g.lens(false);
    EXPECT_TRUE(l.nat);
    EXPECT_NEAR(l.mag, 1.0, 1e-9);
    EXPECT_NEAR(l.zoom, k.scale, 1e-9);
    EXPECT_EQ(g.jpegQuality(), 85);

    // A start in the detent gets its zoom from the display it lands on.
    const LensGeometry d = started(360, 480, 0, TVFollow::Cursor, k.frame, k.scale, k.unitsPerPoint, k.frame.center());
    EXPECT_NEAR(d.region.width(), k.detentWidth, 1e-9);
  }
}

TEST(LensGeometry, DisplayScalesFallBackAndAFrameOfNoWidthKeepsThem) {
  LensGeometry g;
  g.start(360, 480, 0, TVFollow::Cursor);
  g.setDisplay({0, 0, 1440, 900}, 0, -1);  // unknown: 1 each
  EXPECT_DOUBLE_EQ(g.backingScale, 1.0);
  EXPECT_DOUBLE_EQ(g.unitsPerPoint, 1.0);
  EXPECT_DOUBLE_EQ(g.zoom, 1.0);
  g.setDisplay({0, 0, 2560, 1440}, 2, 2);
  g.setDisplay({0, 0, 0, 0}, 3, 3);
  EXPECT_DOUBLE_EQ(g.backingScale, 2.0);
  EXPECT_DOUBLE_EQ(g.unitsPerPoint, 2.0);
  // The detent at a large scale on a narrow output reaches the top limit.
  g.start(120, 120, 0, TVFollow::Cursor);
  g.setDisplay({0, 0, 2560, 1440}, 4, 4);
  EXPECT_DOUBLE_EQ(g.zoom, 8.0);
}

TEST(LensGeometry, RegionsKeepInsideTheDisplay) {
  LensGeometry g = started(360, 480, 2.0, TVFollow::Cursor);  // 180 x 240 on 1440 x 900
  struct Case {
    QPointF p;
    double bias;
    QRectF want;
  };
  const Case cases[] = {
      {{700, 450}, 0.5, {610, 330, 180, 240}},   {{700, 450}, 0.7, {700 - 0.7 * 180, 330, 180, 240}},
      {{10, 300}, 0.7, {0, 180, 180, 240}},       // left edge
      {{-50, -50}, 0.5, {0, 0, 180, 240}},        // beyond the top-left corner
      {{1440, 900}, 0.5, {1260, 660, 180, 240}},  // the bottom-right corner
      {{5000, 450}, 0.7, {1260, 330, 180, 240}},  // far right
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.p.x() << "," << k.p.y() << " bias " << k.bias);
    expectRect(g.regionAround(k.p, k.bias), k.want);
  }
  // A display smaller than the lens: the region shrinks to fit, keeping the output's aspect.
  LensGeometry small = started(360, 480, 0.5, TVFollow::Cursor, {0, 0, 400, 300});
  expectRect(small.region, {175, 0, 225, 300});
  LensGeometry none = started(360, 480, 2.0, TVFollow::Cursor, {});
  expectRect(none.region, {0, 0, 0, 0});
}

TEST(LensGeometry, FocusRegionAsksOnlyWhatTheModeNeeds) {
  struct Case {
    TVFollow follow;
    std::optional<QPointF> caret;
    bool asksCaret, asksPointer;
    QRectF want;
  };
  // Display at (1440, 0); pointer at global (2140, 450), display-local (700, 450); pan centre (300, 200).
  const Case cases[] = {
      {TVFollow::Auto, QPointF(800, 300), true, false, {800 - 126, 180, 180, 240}},
      {TVFollow::Auto, std::nullopt, true, true, {610, 330, 180, 240}},
      {TVFollow::Caret, QPointF(800, 300), true, false, {800 - 126, 180, 180, 240}},
      {TVFollow::Caret, std::nullopt, true, true, {610, 330, 180, 240}},
      {TVFollow::Cursor, QPointF(800, 300), false, true, {610, 330, 180, 240}},
      {TVFollow::Full, QPointF(800, 300), false, false, {0, 0, 1440, 900}},
      {TVFollow::Manual, QPointF(800, 300), false, false, {210, 80, 180, 240}},
      {TVFollow::Off, QPointF(800, 300), false, false, {210, 80, 180, 240}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(capture::followName(k.follow).toStdString());
    LensGeometry g;
    g.start(360, 480, 2.0, k.follow);
    g.setDisplay({1440, 0, 1440, 900}, 1, 1);
    g.panCenter = {300, 200};
    bool askedCaret = false, askedPointer = false;
    const QRectF r = g.focusRegion(
        [&] {
          askedCaret = true;
          return k.caret;
        },
        [&] {
          askedPointer = true;
          return QPointF(2140, 450);
        });
    EXPECT_EQ(askedCaret, k.asksCaret);
    EXPECT_EQ(askedPointer, k.asksPointer);
    expectRect(r, k.want);
  }
}

TEST(LensGeometry, FollowPanAndFreezing) {
  // Following the pointer at (610, 330, 180, 240): centre (700, 450).
  LensGeometry g = started(360, 480, 2.0, TVFollow::Cursor);
  g.pan(0.1, 0);  // freezes where it is, then moves by a tenth of the display's width
  EXPECT_TRUE(g.manual());
  EXPECT_EQ(g.panCenter, QPointF(700 + 144, 450));
  EXPECT_EQ(g.manualTarget(), QPointF(844, 450));
  g.pan(5, -5);  // the centre stops at the display's corner
  EXPECT_EQ(g.panCenter, QPointF(1440, 0));
  g.pan(kNaN, kInf);  // not finite: no move
  EXPECT_EQ(g.panCenter, QPointF(1440, 0));
  g.pan(-0.5, kNaN);
  EXPECT_EQ(g.panCenter, QPointF(720, 0));

  // Manual to off keeps the pan centre; a following mode to either takes the region's centre.
  g.setFollow(TVFollow::Off);
  EXPECT_EQ(g.panCenter, QPointF(720, 0));
  EXPECT_FALSE(g.manual());
  g.setFollow(TVFollow::Cursor);
  g.region = {100, 100, 180, 240};
  g.setFollow(TVFollow::Manual);
  EXPECT_EQ(g.panCenter, QPointF(190, 220));

  // Pointing: a lens that is off turns manual, taking its region's centre.
  g.setFollow(TVFollow::Off);
  g.region = {400, 400, 180, 240};
  EXPECT_TRUE(g.freezeManual());
  EXPECT_EQ(g.panCenter, QPointF(490, 520));
  g.region = {0, 0, 180, 240};
  EXPECT_FALSE(g.freezeManual());  // manual already: stays where it is
  EXPECT_EQ(g.panCenter, QPointF(490, 520));

  EXPECT_TRUE(g.leaveManual());
  EXPECT_EQ(g.follow, TVFollow::Cursor);
  EXPECT_FALSE(g.leaveManual());
  g.setFollow(TVFollow::Off);
  EXPECT_FALSE(g.leaveManual());
  EXPECT_EQ(g.follow, TVFollow::Off);

  // The manual target is global.
  LensGeometry right = started(360, 480, 2.0, TVFollow::Manual, {1440, 0, 1920, 1080});
  right.pan(0.25, 0.5);
  EXPECT_EQ(right.manualTarget(), QPointF(1440 + 480, 540));
}

TEST(LensGeometry, PublishedLensResolvesAutoAndMarksAnEmptyRegion) {
  LensGeometry g = started(360, 480, 2.0, TVFollow::Auto, {1440, 0, 1920, 1080});
  TVLens l = g.lens(true);
  EXPECT_EQ(l.display, QRectF(1440, 0, 1920, 1080));
  EXPECT_EQ(l.region, g.region);
  EXPECT_EQ(l.follow, TVFollow::Auto);
  EXPECT_EQ(l.resolved, TVFollow::Caret);
  EXPECT_EQ(g.lens(false).resolved, TVFollow::Cursor);
  EXPECT_EQ(l.seq, 0);
  for (TVFollow f : {TVFollow::Cursor, TVFollow::Caret, TVFollow::Full, TVFollow::Manual, TVFollow::Off}) {
    g.follow = f;
    EXPECT_EQ(g.lens(true).resolved, f);
    EXPECT_EQ(g.lens(false).resolved, f);
  }
  g.region = {};
  l = g.lens(false);
  EXPECT_EQ(l.zoom, 0);
  EXPECT_EQ(l.mag, 1.0);
  EXPECT_EQ(g.jpegQuality(), 55);
}

TEST(LensGeometry, JpegQualityFollowsTheMagnification) {
  struct Case {
    double zoom;  // 360 wide output at scale 1: the magnification is the zoom
    int want;
  };
  const Case cases[] = {{0.5, 55}, {1, 55}, {1.6, 64}, {2, 70}, {2.4, 76}, {3, 85}, {8, 85}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.zoom);
    const LensGeometry g = started(360, 480, k.zoom, TVFollow::Cursor, {0, 0, 3840, 2160});
    EXPECT_EQ(g.jpegQuality(), k.want);
  }
  EXPECT_EQ(started(360, 480, 0, TVFollow::Cursor).jpegQuality(), 85);  // the detent
}

TEST(LensGeometry, PointerAndPointTargetMapThroughTheLens) {
  TVLens l;
  l.display = {1440, 0, 1920, 1080};
  l.region = {470, 380, 180, 240};
  struct In {
    QPointF global;
    std::optional<QPointF> want;
  };
  const In ins[] = {
      {{1440 + 470 + 90, 380 + 120}, QPointF(0.5, 0.5)},
      {{1440 + 470, 380}, QPointF(0, 0)},  // edges count
      {{1440 + 650, 620}, QPointF(1, 1)},
      {{1440 + 469, 500}, std::nullopt},      // left of it
      {{1440 + 560, 621}, std::nullopt},      // below it
      {{470 + 90, 380 + 120}, std::nullopt},  // the same place on another display
  };
  for (const auto& k : ins) {
    SCOPED_TRACE(testing::Message() << k.global.x() << "," << k.global.y());
    const auto got = LensGeometry::pointerIn(l, k.global);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_NEAR(got->x(), k.want->x(), 1e-9);
      EXPECT_NEAR(got->y(), k.want->y(), 1e-9);
    }
  }
  struct At {
    double x, y;
    QPointF want;
  };
  const At ats[] = {
      {0.5, 0.5, {1440 + 560, 500}}, {0, 0, {1910, 380}},      {1, 1, {2090, 620}},
      {-1, 2, {1910, 620}},          {kNaN, 0.5, {1910, 500}}, {0.5, kInf, {2000, 380}},
  };
  for (const auto& k : ats) {
    SCOPED_TRACE(testing::Message() << k.x << "," << k.y);
    EXPECT_EQ(LensGeometry::pointTarget(l, k.x, k.y), k.want);
  }
  TVLens empty = l;
  empty.region = {470, 380, 0, 240};
  EXPECT_FALSE(LensGeometry::pointTarget(empty, 0.5, 0.5));
  EXPECT_FALSE(LensGeometry::pointerIn(empty, {1910, 500}));
  empty.region = {470, 380, 180, -1};
  EXPECT_FALSE(LensGeometry::pointTarget(empty, 0.5, 0.5));
}

TEST(LensGeometry, OnDisplayExcludesTheRightAndBottomEdges) {
  LensGeometry g;
  g.setDisplay({1440, 0, 1920, 1080}, 1, 1);
  EXPECT_TRUE(g.onDisplay({1440, 0}));
  EXPECT_TRUE(g.onDisplay({3359.5, 1079.5}));
  EXPECT_FALSE(g.onDisplay({3360, 500}));
  EXPECT_FALSE(g.onDisplay({2000, 1080}));
  EXPECT_FALSE(g.onDisplay({1439.9, 500}));
  EXPECT_TRUE(capture::nearlySameRegion({10, 10, 100, 100}, {10.9, 9.1, 100.5, 99.5}));
  EXPECT_FALSE(capture::nearlySameRegion({10, 10, 100, 100}, {11, 10, 100, 100}));
  EXPECT_FALSE(capture::nearlySameRegion({10, 10, 100, 100}, {10, 10, 100, 101}));
}
