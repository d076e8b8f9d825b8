#include "platform/linux/wayland_scroll.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <climits>

namespace platform::wayland {
namespace {

using K = Scroll::Kind;

struct Case {
  const char* name;
  ScrollDesktop desktop;
  InputPath path;
  int32_t up, left;
  Scroll want;
};

TEST(WaylandScroll, EachDesktopAndPathScrollsByItsOwnRule) {
  const Case cases[] = {
      {"nothing", ScrollDesktop::gnome, InputPath::notify, 0, 0, {}},
      {"gnome up is a step back", ScrollDesktop::gnome, InputPath::notify, 1, 0, {K::discrete, 0, -1, 0, 0}},
      {"gnome down two", ScrollDesktop::gnome, InputPath::notify, -2, 0, {K::discrete, 0, 2, 0, 0}},
      {"gnome left", ScrollDesktop::gnome, InputPath::notify, 0, 1, {K::discrete, -1, 0, 0, 0}},
      {"gnome right", ScrollDesktop::gnome, InputPath::eis, 0, -3, {K::discrete, 3, 0, 0, 0}},
      {"larger axis only", ScrollDesktop::gnome, InputPath::eis, 1, -4, {K::discrete, 4, 0, 0, 0}},
      {"a tie goes vertical", ScrollDesktop::other, InputPath::notify, -2, 2, {K::discrete, 0, 2, 0, 0}},
      // KDE turns a discrete step into 1 px and inverts smooth vertical scrolling: a step goes smooth, a
      // click's distance, the vertical sign turned, the horizontal one not.
      {"kde up", ScrollDesktop::kde, InputPath::notify, 1, 0, {K::smooth, 0, 0, 0, kPixelsPerStep}},
      {"kde down two", ScrollDesktop::kde, InputPath::notify, -2, 0, {K::smooth, 0, 0, 0, -2 * kPixelsPerStep}},
      {"kde left", ScrollDesktop::kde, InputPath::notify, 0, 1, {K::smooth, 0, 0, -kPixelsPerStep, 0}},
      {"kde right", ScrollDesktop::kde, InputPath::notify, 0, -1, {K::smooth, 0, 0, kPixelsPerStep, 0}},
      {"kde over eis keeps wheel steps", ScrollDesktop::kde, InputPath::eis, -1, 0, {K::discrete, 0, 1, 0, 0}},
      {"most negative up", ScrollDesktop::gnome, InputPath::eis, INT32_MIN, 0, {K::discrete, 0, INT32_MAX, 0, 0}},
      {"most negative left", ScrollDesktop::gnome, InputPath::notify, 0, INT32_MIN, {K::discrete, INT32_MAX, 0, 0, 0}},
      {"largest up", ScrollDesktop::gnome, InputPath::notify, INT32_MAX, 0, {K::discrete, 0, -INT32_MAX, 0, 0}},
  };
  for (const Case& c : cases) {
    const Scroll got = scrollFor(c.desktop, c.path, c.up, c.left);
    EXPECT_EQ(int(got.kind), int(c.want.kind)) << c.name;
    EXPECT_EQ(got.stepsX, c.want.stepsX) << c.name;
    EXPECT_EQ(got.stepsY, c.want.stepsY) << c.name;
    EXPECT_DOUBLE_EQ(got.dx, c.want.dx) << c.name;
    EXPECT_DOUBLE_EQ(got.dy, c.want.dy) << c.name;
  }
}

TEST(WaylandScroll, TheDesktopIsReadFromItsName) {
  const struct {
    const char* env;
    ScrollDesktop want;
  } cases[] = {{"KDE", ScrollDesktop::kde},
               {"GNOME", ScrollDesktop::gnome},
               {"ubuntu:GNOME", ScrollDesktop::gnome},
               {"sway", ScrollDesktop::other},
               {"", ScrollDesktop::other}};
  const QByteArray saved = qgetenv("XDG_CURRENT_DESKTOP");
  for (const auto& c : cases) {
    qputenv("XDG_CURRENT_DESKTOP", c.env);
    EXPECT_EQ(int(scrollDesktop()), int(c.want)) << c.env;
  }
  qputenv("XDG_CURRENT_DESKTOP", saved);
}

}  // namespace
}  // namespace platform::wayland
