/*
 * Converts display frames to picture pixels and picks displays from a caller's list.
 */
#include "platform/displays.h"

#include <cmath>

namespace platform {

QSize Display::pixelSize() const {
  // A frame 1920 wide with backingScale 2 gives 3840 at unitsPerPoint 1 and 1920 at 2; a
  // non-positive divisor leaves the size unscaled.
  const double f = unitsPerPoint > 0 ? backingScale / unitsPerPoint : 1.0;
  return QSize(int(std::lround(frame.width() * f)), int(std::lround(frame.height() * f)));
}

std::optional<Display> displayContaining(const std::vector<Display>& ds, QPointF p) {
  for (const auto& d : ds) {
    const QRect& f = d.frame;
    if (p.x() >= f.x() && p.x() < f.x() + f.width() && p.y() >= f.y() && p.y() < f.y() + f.height()) return d;
  }
  return std::nullopt;
}

std::optional<Display> mainDisplay(const std::vector<Display>& ds) {
  for (const auto& d : ds)
    if (d.isMain) return d;
  if (!ds.empty()) return ds.front();
  return std::nullopt;
}

}  // namespace platform
