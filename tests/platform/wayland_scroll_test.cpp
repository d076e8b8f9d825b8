/*
 * Checks two pure mappings by table: a wheel movement to the scroll that a given compositor and
 * input path should receive, and a desktop name to its compositor. Both tests walk their rows in
 * one loop with non-fatal checks, so a wrong row is reported by its name and the later rows still
 * run. No display or session is needed.
 */
#include "platform/linux/wayland_scroll.h"

#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <climits>

namespace platform::wayland {
namespace {

using platform::compositorNamed;

using K = Scroll::Kind;

struct Case {
  const char* name;
  Compositor compositor;
  InputPath path;
  // Positive is up and left, while the resulting steps count right and down as positive, so the
  // sign turns: up 1 becomes stepsY -1.
  int32_t up, left;
  // Initialised in the order kind, stepsX, stepsY, dx, dy; steps belong to discrete, pixel
  // distances to smooth.
  Scroll want;
};

TEST(WaylandScroll, EachDesktopAndPathScrollsByItsOwnRule) {
  // INT32_MIN has no positive counterpart in 32 bits, so its turned sign must saturate at
  // INT32_MAX instead of overflowing; INT32_MAX turns exactly.
  const Case cases[] = {
      {"nothing", Compositor::Gnome, InputPath::notify, 0, 0, {}},
      {"gnome up is a step back", Compositor::Gnome, InputPath::notify, 1, 0, {K::discrete, 0, -1, 0, 0}},
      {"gnome down two", Compositor::Gnome, InputPath::notify, -2, 0, {K::discrete, 0, 2, 0, 0}},
      {"gnome left", Compositor::Gnome, InputPath::notify, 0, 1, {K::discrete, -1, 0, 0, 0}},
      {"gnome right", Compositor::Gnome, InputPath::eis, 0, -3, {K::discrete, 3, 0, 0, 0}},
      {"larger axis only", Compositor::Gnome, InputPath::eis, 1, -4, {K::discrete, 4, 0, 0, 0}},
      {"a tie goes vertical", Compositor::Other, InputPath::notify, -2, 2, {K::discrete, 0, 2, 0, 0}},
      // KDE turns a discrete step into 1 px and inverts smooth vertical scrolling: a step goes smooth, a
      // click's distance, the vertical sign turned, the horizontal one not.
      {"kde up", Compositor::Kde, InputPath::notify, 1, 0, {K::smooth, 0, 0, 0, kPixelsPerStep}},
      {"kde down two", Compositor::Kde, InputPath::notify, -2, 0, {K::smooth, 0, 0, 0, -2 * kPixelsPerStep}},
      {"kde left", Compositor::Kde, InputPath::notify, 0, 1, {K::smooth, 0, 0, -kPixelsPerStep, 0}},
      {"kde right", Compositor::Kde, InputPath::notify, 0, -1, {K::smooth, 0, 0, kPixelsPerStep, 0}},
      {"kde over eis keeps wheel steps", Compositor::Kde, InputPath::eis, -1, 0, {K::discrete, 0, 1, 0, 0}},
      {"most negative up", Compositor::Gnome, InputPath::eis, INT32_MIN, 0, {K::discrete, 0, INT32_MAX, 0, 0}},
      {"most negative left", Compositor::Gnome, InputPath::notify, 0, INT32_MIN, {K::discrete, INT32_MAX, 0, 0, 0}},
      {"largest up", Compositor::Gnome, InputPath::notify, INT32_MAX, 0, {K::discrete, 0, -INT32_MAX, 0, 0}},
  };
  for (const Case& c : cases) {
    const Scroll got = scrollFor(c.compositor, c.path, c.up, c.left);
    // Compared as int so that a mismatch prints as a number.
    EXPECT_EQ(int(got.kind), int(c.want.kind)) << c.name;
    EXPECT_EQ(got.stepsX, c.want.stepsX) << c.name;
    EXPECT_EQ(got.stepsY, c.want.stepsY) << c.name;
    EXPECT_DOUBLE_EQ(got.dx, c.want.dx) << c.name;
    EXPECT_DOUBLE_EQ(got.dy, c.want.dy) << c.name;
  }
}

TEST(WaylandScroll, TheCompositorIsReadFromTheDesktopsName) {
  // The name may be a colon-separated list: "ubuntu:GNOME" must give Gnome, so comparing the whole
  // string is not enough.
  const struct {
    const char* env;
    Compositor want;
  } cases[] = {{"KDE", Compositor::Kde},      {"GNOME", Compositor::Gnome},     {"ubuntu:GNOME", Compositor::Gnome},
               {"sway", Compositor::Wlroots}, {"wlroots", Compositor::Wlroots}, {"Hyprland", Compositor::Other},
               {"", Compositor::Other}};
  for (const auto& c : cases) EXPECT_EQ(int(compositorNamed(c.env)), int(c.want)) << c.env;
}

}  // namespace
}  // namespace platform::wayland
