#include "platform/linux/wayland_scroll.h"

#include <QByteArray>
#include <climits>
#include <cstdlib>

namespace platform::wayland {

ScrollDesktop scrollDesktop() {
  const QByteArray d = qgetenv("XDG_CURRENT_DESKTOP").toUpper();
  if (d.contains("KDE")) return ScrollDesktop::kde;
  if (d.contains("GNOME")) return ScrollDesktop::gnome;
  return ScrollDesktop::other;
}

Scroll scrollFor(ScrollDesktop desktop, InputPath path, int32_t up, int32_t left) {
  Scroll s;
  if (up == 0 && left == 0) return s;
  const bool vertical = std::llabs(int64_t(up)) >= std::llabs(int64_t(left));
  // Steps count down and right; the most negative count has no positive twin and goes as the largest.
  const int32_t phone = vertical ? up : left;
  const int32_t steps = phone == INT32_MIN ? INT32_MAX : -phone;
  if (desktop == ScrollDesktop::kde && path == InputPath::notify) {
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
