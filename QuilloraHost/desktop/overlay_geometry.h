#pragma once
// Bounds for the phone's numbers before they turn into positions. Normalised points may lie outside 0 ... 1
// (the phone does not clamp them), but far outside the display nothing changes on screen any more, and values
// like 1e300 or infinity would overflow the integer pixel and pointer coordinates they end up in.
#include <QPointF>
#include <algorithm>
#include <cmath>

namespace desktop {

// One display-size either side is the farthest any drawing can still reach into view: no spot is wider than
// the display. Not a number counts as 0.
inline double boundNormalized(double v) {
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, -1.0, 2.0);
}

inline QPointF boundNormalized(QPointF p) { return QPointF(boundNormalized(p.x()), boundNormalized(p.y())); }

}  // namespace desktop
