// A desktop point becomes a point of the screen-cast stream that shows it: two monitors side by side, the
// second lower and smaller, and points on them, between them and off every side.
#include "platform/linux/portal_pointer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::portal::CastStream;
using platform::portal::streamPointFor;

TEST(PortalPointer, PointsGoToTheStreamThatShowsThemKeptOnIt) {
  const std::vector<CastStream> streams = {{41, 0, 0, 1920, 1080}, {42, 1920, 200, 1280, 720}};
  struct Row {
    QPointF global;
    uint32_t node;
    QPointF local;
  };
  const Row rows[] = {
      {{0, 0}, 41, {0, 0}},
      {{960.5, 540.25}, 41, {960.5, 540.25}},
      {{1919, 1079}, 41, {1919, 1079}},
      {{1920, 200}, 42, {0, 0}},              // the first pixel of the second monitor
      {{3199, 919}, 42, {1279, 719}},         // its last
      {{2500, 500}, 42, {580, 300}},
      {{-30, 400}, 41, {0, 400}},             // off the left: onto the edge
      {{1000, 5000}, 41, {1000, 1079}},       // below the first
      {{5000, 500}, 42, {1279, 300}},         // off the right of the second
      {{1950, 180}, 42, {30, 0}},             // just above the second, nearer it than the first
      {{1925, 1000}, 41, {1919, 1000}},       // below the second, just right of the first: the nearer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.global.x() << "," << r.global.y());
    const auto sp = streamPointFor(r.global, streams);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->nodeId, r.node);
    EXPECT_DOUBLE_EQ(sp->at.x(), r.local.x());
    EXPECT_DOUBLE_EQ(sp->at.y(), r.local.y());
  }
}

TEST(PortalPointer, NoStreamNoPointAndAStreamWithoutSizeReachesThePoint) {
  EXPECT_FALSE(streamPointFor(QPointF(10, 10), {}));
  const auto sp = streamPointFor(QPointF(3000, 2000), {{7, 100, 50, 0, 0}});
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->nodeId, 7u);
  EXPECT_EQ(sp->at, QPointF(2900, 1950));
  EXPECT_EQ(streamPointFor(QPointF(20, 20), {{7, 100, 50, 0, 0}})->at, QPointF(0, 0));
}

}  // namespace
