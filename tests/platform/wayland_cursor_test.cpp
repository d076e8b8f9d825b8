// What the screen streams' cursor metadata adds up to: where the pointer is, whether it is on a shared
// monitor, and which cursor picture a stream that joins later draws.
#include "platform/linux/wayland_cursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::wayland::CursorPicture;
using platform::wayland::CursorState;

// Two streams, one per shared monitor, as a capture of the left one with its cursor-only companion.
char streams[2];
const void* const left = &streams[0];
const void* const right = &streams[1];

// One step of a case table: what happens, then whether the pointer is off every stream and where it is.
struct Step {
  const char* what;
  void (*act)(CursorState&);
  bool off;
  std::optional<QPointF> at;
};

template <size_t N>
void walk(CursorState& c, const Step (&steps)[N]) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(c);
    EXPECT_EQ(c.offSharedMonitors(), s.off);
    EXPECT_EQ(c.position(), s.at);
  }
}

TEST(WaylandCursor, ThePointerIsOffTheSharedMonitorsOnlyWhenEveryStreamSaysSo) {
  const Step steps[] = {
      {"no stream has told anything", [](CursorState&) {}, false, std::nullopt},
      {"on the left monitor",
       [](CursorState& c) {
         c.publishCursor(left, {100, 50});
       },
       false, QPointF(100, 50)},
      {"the right stream sees no cursor: still on the left", [](CursorState& c) { c.cursorGone(right); }, false,
       QPointF(100, 50)},
      {"the left one loses it too: on a monitor nobody shares", [](CursorState& c) { c.cursorGone(left); }, true,
       std::nullopt},
      {"it comes back on the right",
       [](CursorState& c) {
         c.publishCursor(right, {2000, 10});
       },
       false, QPointF(2000, 10)},
      {"the right stream ends: the left one's word stands alone", [](CursorState& c) { c.streamGone(right); }, true,
       QPointF(2000, 10)},
  };
  CursorState c;
  c.streamRunning(true);
  c.streamRunning(true);
  walk(c, steps);
}

// Off every stream the compositor tells nothing; our own moves carry the last place on, so a capture can
// follow the pointer to another monitor. A pointer that left by some other hand is not guessed at.
TEST(WaylandCursor, OffEveryStreamThePlaceIsReckonedFromOurOwnMovesOnly) {
  const Step steps[] = {
      {"on the right monitor",
       [](CursorState& c) {
         c.publishCursor(right, {2560, 360});
       },
       false, QPointF(2560, 360)},
      {"a move while a stream sees it leaves its word",
       [](CursorState& c) {
         c.movedBy({5, 0});
       },
       false, QPointF(2560, 360)},
      {"it left by another hand: not known", [](CursorState& c) { c.cursorGone(right); }, true, std::nullopt},
      {"our move from there",
       [](CursorState& c) {
         c.movedBy({-1280, 0});
       },
       true, QPointF(1280, 360)},
      {"and another",
       [](CursorState& c) {
         c.movedBy({10, -60});
       },
       true, QPointF(1290, 300)},
      {"a move to a point",
       [](CursorState& c) {
         c.movedTo({100, 100});
       },
       true, QPointF(100, 100)},
      {"the stream tells again",
       [](CursorState& c) {
         c.publishCursor(right, {2000, 10});
       },
       false, QPointF(2000, 10)},
      {"gone again, no move of ours: not known", [](CursorState& c) { c.cursorGone(right); }, true, std::nullopt},
  };
  CursorState c;
  c.streamRunning(true);
  walk(c, steps);
}

TEST(WaylandCursor, APictureIsTakenOnlyFromItsNodeAndOnlyWhenNewer) {
  CursorState c;
  CursorPicture arrow;
  arrow.visible = true;
  arrow.w = arrow.h = 2;
  arrow.px = {1, 2, 3, 4};
  c.publishPicture(7, arrow);

  CursorPicture mine;
  c.takePicture(8, &mine);  // another node's picture is not this stream's
  EXPECT_FALSE(mine.visible);
  c.takePicture(7, &mine);
  EXPECT_TRUE(mine.visible);
  EXPECT_EQ(mine.px, arrow.px);

  mine.px = {9, 9, 9, 9};   // the stream's copy, as it drew it
  c.takePicture(7, &mine);  // nothing newer: left alone
  EXPECT_EQ(mine.px, (std::vector<uint32_t>{9, 9, 9, 9}));

  CursorPicture hidden;  // the pointer hidden: a picture that is not drawn
  c.publishPicture(7, hidden);
  c.takePicture(7, &mine);
  EXPECT_FALSE(mine.visible);
}

TEST(WaylandCursor, ThePositionOutlivesTheLastStreamForAMoment) {
  CursorState c;
  c.streamRunning(true);
  c.publishCursor(left, {5, 6});
  c.streamRunning(false);
  // A capture restarting on another monitor still finds it.
  EXPECT_EQ(c.position(), QPointF(5, 6));
}

}  // namespace
