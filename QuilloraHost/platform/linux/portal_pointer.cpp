#include "platform/linux/portal_pointer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::portal {

namespace {

// The span [from, from + size) that a coordinate is kept in; a size of 0 or less is unknown: no end.
double keep(double v, int from, int size) {
  const double hi = size > 0 ? double(from) + size - 1 : std::numeric_limits<double>::max();
  return std::clamp(v, double(from), std::max(double(from), hi));
}

}  // namespace

std::optional<StreamPoint> streamPointFor(QPointF p, const std::vector<CastStream>& streams) {
  const CastStream* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  QPointF bestAt;
  for (const CastStream& s : streams) {
    const QPointF on(keep(p.x(), s.x, s.width), keep(p.y(), s.y, s.height));
    const double d = std::hypot(on.x() - p.x(), on.y() - p.y());
    if (d < bestDistance) {
      best = &s;
      bestDistance = d;
      bestAt = on;
    }
  }
  if (!best) return std::nullopt;
  return StreamPoint{best->nodeId, bestAt - QPointF(best->x, best->y)};
}

}  // namespace platform::portal
