// The one mapping between Xwayland's global units, the portal's layout and the streams' buffer pixels, at
// the scales desktops use: GNOME's physical layout at 2, its logical layout at 2 and at a fractional scale,
// KDE's logical absolute motion with and without a scaled Xwayland, two monitors of which one is shared.
#include "platform/linux/wayland_coordinates.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/displays.h"

namespace {

using platform::portal::CastStream;
using namespace platform::wayland;

DesktopLayout gnome(bool physical, double scale, QRect layout) { return {physical, {{layout, scale}}}; }

struct Case {
  const char* name;
  std::vector<CastStream> streams;
  std::vector<QRect> randr;
  std::map<uint32_t, QSize> buffers;
  std::optional<DesktopLayout> layout;
  AbsoluteRule rule;
  // Expected of the first stream's monitor.
  QRect global;
  double backingScale, unitsPerPoint;
  QSize buffer;
  // A global point, where the absolute motion puts it and the relative move after it; that stream point
  // back as a global one.
  QPointF point, absolute, then;
  // The whole display and a lens in buffer pixels.
  QRectF lens;
  QRect lensInBuffer;
};

constexpr double kFrac = 2560.0 / 1712.0;  // what mutter 43 calls 1.4953 for 2560x1440

const Case kCases[] = {
    {"scale 1",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 1280, 720}},
     {{40, {1280, 720}}},
     gnome(false, 1, {0, 0, 1280, 720}),
     AbsoluteRule::streamPixels,
     {0, 0, 1280, 720},
     1,
     1,
     {1280, 720},
     {428, 241},
     {428, 241},
     {},
     {100.5, 50, 180, 240},
     {100, 50, 181, 240}},
    {"GNOME physical layout, scale 2",
     {{40, 0, 0, 2560, 1440}},
     {{0, 0, 2560, 1440}},
     {{40, {2560, 1440}}},
     gnome(true, 2, {0, 0, 2560, 1440}),
     AbsoluteRule::streamPixels,
     {0, 0, 2560, 1440},
     2,
     2,
     {2560, 1440},
     {1000, 500},
     {1000, 500},
     {},
     {100, 50, 360, 480},
     {100, 50, 360, 480}},
    {"GNOME logical layout, scale 2, beyond the portal's size",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 1280, 720}},
     {{40, {2560, 1440}}},
     gnome(false, 2, {0, 0, 1280, 720}),
     AbsoluteRule::streamPixels,
     {0, 0, 1280, 720},
     2,
     1,
     {2560, 1440},
     {1024, 504},
     {1279, 719},
     {384.5, 144.5},
     {0, 0, 1280, 720},
     {0, 0, 2560, 1440}},
    {"GNOME logical layout, scale 2",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 1280, 720}},
     {{40, {2560, 1440}}},
     gnome(false, 2, {0, 0, 1280, 720}),
     AbsoluteRule::streamPixels,
     {0, 0, 1280, 720},
     2,
     1,
     {2560, 1440},
     {428, 241},
     {856, 482},
     {},
     {100, 50, 180, 240},
     {200, 100, 360, 480}},
    {"GNOME logical layout, 1.4953",
     {{40, 0, 0, 1712, 963}},
     {{0, 0, 1712, 963}},
     {{40, {2560, 1440}}},
     gnome(false, kFrac, {0, 0, 1712, 963}),
     AbsoluteRule::streamPixels,
     {0, 0, 1712, 963},
     kFrac,
     1,
     {2560, 1440},
     {1711, 962},
     {1711, 962},
     {847.5046728971965 / kFrac, 476.5046728971965 / kFrac},
     {0, 0, 1712, 963},
     {0, 0, 2560, 1440}},
    {"logical 2, nothing negotiated yet: the size the desktop draws",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 1280, 720}},
     {},
     gnome(false, 2, {0, 0, 1280, 720}),
     AbsoluteRule::streamPixels,
     {0, 0, 1280, 720},
     2,
     1,
     {2560, 1440},
     {428, 241},
     {856, 482},
     {},
     {0, 0, 1280, 720},
     {0, 0, 2560, 1440}},
    {"KDE, Xwayland unscaled: logical absolute motion",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 1280, 720}},
     {{40, {2560, 1440}}},
     std::nullopt,
     AbsoluteRule::logicalPixels,
     {0, 0, 1280, 720},
     2,
     1,
     {2560, 1440},
     {428, 241},
     {428, 241},
     {},
     {100, 50, 180, 240},
     {200, 100, 360, 480}},
    {"KDE, Xwayland scaled by 2",
     {{40, 0, 0, 1280, 720}},
     {{0, 0, 2560, 1440}},
     {{40, {2560, 1440}}},
     std::nullopt,
     AbsoluteRule::logicalPixels,
     {0, 0, 2560, 1440},
     2,
     2,
     {2560, 1440},
     {1000, 500},
     {500, 250},
     {},
     {100, 50, 360, 480},
     {100, 50, 360, 480}},
    {"second of two monitors, logical 2",
     {{41, 1280, 0, 1280, 720}},
     {{0, 0, 1280, 720}, {1280, 0, 1280, 720}},
     {{41, {2560, 1440}}},
     DesktopLayout{false, {{{0, 0, 1280, 720}, 1}, {{1280, 0, 1280, 720}, 2}}},
     AbsoluteRule::streamPixels,
     {1280, 0, 1280, 720},
     2,
     1,
     {2560, 1440},
     {1500, 100},
     {440, 200},
     {},
     {20, 10, 100, 50},
     {40, 20, 200, 100}},
};

TEST(WaylandCoordinates, EachSpaceMapsToTheOthersAtEachScale) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Coordinates k(c.streams, c.randr, c.buffers, c.layout, c.rule);
    ASSERT_EQ(k.monitors().size(), 1u);
    const SharedMonitor& m = k.monitors().front();
    EXPECT_EQ(m.global, c.global);
    EXPECT_EQ(m.buffer, c.buffer);
    EXPECT_DOUBLE_EQ(m.backingScale(), c.backingScale);
    EXPECT_DOUBLE_EQ(m.unitsPerPoint(), c.unitsPerPoint);
    EXPECT_EQ(k.forDisplay(c.global), &m);

    const auto a = k.absolute(c.point);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nodeId, m.nodeId);
    EXPECT_NEAR(a->at.x(), c.absolute.x(), 1e-9);
    EXPECT_NEAR(a->at.y(), c.absolute.y(), 1e-9);
    EXPECT_NEAR(a->then.x(), c.then.x(), 1e-9);
    EXPECT_NEAR(a->then.y(), c.then.y(), 1e-9);
    // The cursor metadata of that point (buffer pixels) is the global point again.
    const auto b = Coordinates(c.streams, c.randr, c.buffers, c.layout, AbsoluteRule::streamPixels).absolute(c.point);
    const QPointF bufferPoint = b->at + b->then * m.pixelsPerUnit() * m.unitsPerLayout;
    const QPointF back = k.globalFromBuffer(m.nodeId, bufferPoint, m.buffer);
    EXPECT_NEAR(back.x(), c.point.x(), 1e-9);
    EXPECT_NEAR(back.y(), c.point.y(), 1e-9);

    EXPECT_EQ(k.bufferRect(m.nodeId, c.global, c.lens, m.buffer), c.lensInBuffer);
    // The whole display is the whole buffer.
    EXPECT_EQ(k.bufferRect(m.nodeId, c.global, QRectF(0, 0, c.global.width(), c.global.height()), m.buffer),
              QRect(QPoint(0, 0), m.buffer));

    // What the host's display list makes of it: the picture's pixel size.
    platform::Display d;
    d.frame = m.global;
    d.backingScale = m.backingScale();
    d.unitsPerPoint = m.unitsPerPoint();
    EXPECT_EQ(d.pixelSize(), c.buffer);
  }
}

TEST(WaylandCoordinates, PointsGoToTheMonitorThatShowsThemKeptOnIt) {
  // Two monitors side by side, the second lower and smaller, both at scale 1; points on them, between them
  // and off every side. The monitor a point goes to names its stream's EIS region.
  const std::vector<CastStream> streams = {{41, 0, 0, 1920, 1080, QStringLiteral("region-41")},
                                           {42, 1920, 200, 1280, 720, QStringLiteral("region-42")}};
  const Coordinates k(streams, {{0, 0, 1920, 1080}, {1920, 200, 1280, 720}}, {}, std::nullopt);
  struct Row {
    QPointF global;
    uint32_t node;
    QPointF local;
  };
  const Row rows[] = {
      {{0, 0}, 41, {0, 0}},
      {{960.5, 540.25}, 41, {960.5, 540.25}},
      {{1919, 1079}, 41, {1919, 1079}},
      {{1920, 200}, 42, {0, 0}},       // the first pixel of the second monitor
      {{3199, 919}, 42, {1279, 719}},  // its last
      {{2500, 500}, 42, {580, 300}},
      {{-30, 400}, 41, {0, 400}},        // off the left: onto the edge
      {{1000, 5000}, 41, {1000, 1079}},  // below the first
      {{5000, 500}, 42, {1279, 300}},    // off the right of the second
      {{1950, 180}, 42, {30, 0}},        // just above the second, nearer it than the first
      {{1925, 1000}, 41, {1919, 1000}},  // below the second, just right of the first: the nearer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.global.x() << "," << r.global.y());
    const auto sp = k.absolute(r.global);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->nodeId, r.node);
    EXPECT_DOUBLE_EQ(sp->at.x(), r.local.x());
    EXPECT_DOUBLE_EQ(sp->at.y(), r.local.y());
    ASSERT_NE(k.byNode(sp->nodeId), nullptr);
    EXPECT_EQ(k.byNode(sp->nodeId)->mappingId, QStringLiteral("region-%1").arg(r.node));
  }
}

TEST(WaylandCoordinates, OnlySharedMonitorsMapAndAStreamWithoutPlaceTakesItsMonitor) {
  EXPECT_FALSE(Coordinates({}, {{0, 0, 1280, 720}}, {}, std::nullopt).absolute(QPointF(10, 10)));

  // Of 1920x1080 + 1280x720 only the second is shared: a point on the first goes to the second's edge.
  const Coordinates partly({{42, 1920, 0, 1280, 720}}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}, {}, std::nullopt);
  EXPECT_EQ(partly.forDisplay(QRect(0, 0, 1920, 1080)), nullptr);
  ASSERT_NE(partly.forDisplay(QRect(1920, 0, 1280, 720)), nullptr);
  EXPECT_EQ(partly.absolute(QPointF(192, 108))->at, QPointF(0, 108));

  // A portal that gives no position or size: the RandR monitor at its position, nothing scaled.
  const Coordinates unsized({{7, 0, 0, 0, 0}}, {{0, 0, 1280, 720}}, {}, std::nullopt);
  ASSERT_EQ(unsized.monitors().size(), 1u);
  EXPECT_EQ(unsized.monitors().front().global, QRect(0, 0, 1280, 720));
  EXPECT_EQ(unsized.absolute(QPointF(3000, -5))->at, QPointF(1279, 0));
  // Nor any RandR monitor: the stream reaches as far as the point.
  const Coordinates bare({{7, 100, 50, 0, 0}}, {}, {}, std::nullopt);
  EXPECT_EQ(bare.absolute(QPointF(3000, 2000))->at, QPointF(2900, 1950));
  EXPECT_EQ(bare.absolute(QPointF(20, 20))->at, QPointF(0, 0));
}

}  // namespace
