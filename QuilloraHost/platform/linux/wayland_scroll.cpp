#include "platform/linux/wayland_scroll.h"

#include <climits>
#include <cstdlib>

namespace platform::wayland {

Scroll scrollFor(Compositor compositor, InputPath path, int32_t up, int32_t left) {
  Scroll s;
  if (up == 0 && left == 0) return s;
  const bool vertical = std::llabs(int64_t(up)) >= std::llabs(int64_t(left));
  // Steps count down and right; the most negative count has no positive twin and goes as the largest.
  const int32_t phone = vertical ? up : left;
  const int32_t steps = phone == INT32_MIN ? INT32_MAX : -phone;
  if (compositor == Compositor::Kde && path == InputPath::notify) {
    s.kind = Scroll::Kind::smooth;
    const double px = double(steps) * kPixelsPerStep;
    (vertical ? s.dy : s.dx) = vertical ? -px : px;
    return s;
  }
  s.kind = Scroll::Kind::discrete;
  (vertical ? s.stepsY : s.stepsX) = steps;
  return s;
}

}  // namespace platform::wayland
