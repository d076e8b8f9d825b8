#pragma once
// What the screen view's lens follows, and one published lens.
#include <QRectF>
#include <QString>
#include <cstdint>
#include <optional>

namespace capture {

enum class TVFollow { Auto, Cursor, Caret, Full, Manual, Off };

// The raw value of a mode ("auto", "cursor", ...).
QString followName(TVFollow f);
// The mode of a raw value; none for any other word (callers then use Auto).
std::optional<TVFollow> followFromName(const QString& name);

struct TVLens {
  QRectF display;   // the captured display's frame, global points
  QRectF region;    // the captured region, display-local points
  double zoom = 0;  // 360 / region width; 0 when the width is not positive
  bool nat = false;
  double mag = 1.0;  // output pixels per captured pixel
  TVFollow follow = TVFollow::Auto;
  TVFollow resolved = TVFollow::Auto;
  int64_t seq = 0;
};

}  // namespace capture
