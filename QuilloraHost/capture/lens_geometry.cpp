/*
 * Turns a zoom, a follow mode and a display frame into the rectangle a stream should show, and
 * maps points between that rectangle and the desktop. After a start at the native detent,
 * setDisplay has to follow, since start leaves the zoom at a provisional 1.0. focusRegion picks
 * the centre for the mode and regionAround sizes and clamps the rectangle around it. Nothing here
 * writes region: it has to be stored from outside before lens, jpegQuality and the freezing
 * functions read it.
 */
#include "capture/lens_geometry.h"

#include <algorithm>
#include <cmath>

namespace capture {

namespace {

constexpr double kMaxZoom = 8.0;
constexpr double kStartMinZoom = 0.4;
constexpr double kSetMinZoom = 0.2;
constexpr double kCaretBias = 0.7;  // right of the middle: more of the text before the caret shows
constexpr double kCentreBias = 0.5;

// A phone's number that is not finite counts as the given fallback.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

int clampSide(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, LensGeometry::kMinOutputSide, LensGeometry::kMaxOutputSide));
}

}  // namespace

bool nearlySameRegion(const QRectF& a, const QRectF& b) {
  return std::abs(a.left() - b.left()) < 1 && std::abs(a.top() - b.top()) < 1 && std::abs(a.width() - b.width()) < 1 &&
         std::abs(a.height() - b.height()) < 1;
}

void LensGeometry::start(int64_t w, int64_t h, double requestedZoom, TVFollow mode) {
  outW = clampSide(w);
  outH = clampSide(h);
  requestedZoom = finiteOr(requestedZoom, 2.0);
  nativeDetent = requestedZoom <= 0;
  // A request of 0.1 becomes 0.4, while 0 selects the detent.
  zoom = nativeDetent ? 1.0 : std::clamp(requestedZoom, kStartMinZoom, kMaxZoom);
  follow = mode;
}

void LensGeometry::setDisplay(const QRectF& frame, double pixelsPerPoint, double globalUnitsPerPoint) {
  displayFrame = frame;
  if (frame.width() > 0) {
    backingScale = pixelsPerPoint > 0 ? pixelsPerPoint : 1.0;
    unitsPerPoint = globalUnitsPerPoint > 0 ? globalUnitsPerPoint : 1.0;
  }
  // Also runs for a frame of no width, with the scales kept from before.
  if (nativeDetent && backingScale > 0) zoom = detentZoom();
}

// The zoom at which the region is exactly outW pixels of the display wide.
double LensGeometry::detentZoom() const {
  // With 2 pixels per point and outW 360 this gives zoom 2: the region is 180 points wide, which
  // is 360 pixels.
  return std::clamp(backingScale * kWidthPoints / outW, kSetMinZoom, kMaxZoom);
}

void LensGeometry::setZoom(double z) {
  if (!std::isfinite(z)) return;
  nativeDetent = z <= 0;
  if (z > 0) zoom = std::clamp(z, kSetMinZoom, kMaxZoom);
  else if (backingScale > 0) zoom = detentZoom();
}

void LensGeometry::setFollow(TVFollow mode) {
  // A lens already frozen keeps its panCenter, which near an edge can lie closer to that edge than
  // the centre of the clamped region.
  if ((mode == TVFollow::Manual || mode == TVFollow::Off) && !frozen()) panCenter = region.center();
  follow = mode;
}

void LensGeometry::pan(double dx, double dy) {
  dx = finiteOr(dx, 0);
  dy = finiteOr(dy, 0);
  if (!frozen()) {
    panCenter = region.center();
    follow = TVFollow::Manual;
  }
  const double W = displayFrame.width(), H = displayFrame.height();
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  panCenter = QPointF(std::clamp(panCenter.x() + dx * W, 0.0, std::max(0.0, W)),
                      std::clamp(panCenter.y() + dy * H, 0.0, std::max(0.0, H)));
}

bool LensGeometry::freezeManual() {
  if (follow == TVFollow::Manual) return false;
  panCenter = region.center();
  follow = TVFollow::Manual;
  return true;
}

bool LensGeometry::leaveManual() {
  if (follow != TVFollow::Manual) return false;
  follow = TVFollow::Cursor;
  return true;
}

bool LensGeometry::onDisplay(QPointF p) const {
  return p.x() >= displayFrame.left() && p.x() < displayFrame.right() && p.y() >= displayFrame.top() &&
         p.y() < displayFrame.bottom();
}

QRectF LensGeometry::regionAround(QPointF p, double biasX) const {
  const double W = displayFrame.width(), H = displayFrame.height();
  // The lens counts points; the display's frame is in global units.
  double w = std::min(W, kWidthPoints / zoom * unitsPerPoint);
  // For a 360 x 480 output at zoom 2 and one unit per point, w is 180 and h is 240.
  double h = outH * w / outW;
  // On a display 200 units high, that 180 x 240 lens becomes 150 x 200.
  if (h > H) {
    w = w * H / h;
    h = H;
  }
  // With w 180 and a bias of 0.7, a caret at x 500 puts the left edge at 374; one at x 50 would
  // give -76 and is held at 0.
  const double x = std::clamp(p.x() - biasX * w, 0.0, std::max(0.0, W - w));
  const double y = std::clamp(p.y() - 0.5 * h, 0.0, std::max(0.0, H - h));
  return QRectF(x, y, w, h);
}

QRectF LensGeometry::focusRegion(const std::function<std::optional<QPointF>()>& caretLocal,
                                 const std::function<QPointF()>& pointerGlobal) const {
  switch (follow) {
    case TVFollow::Auto:
    case TVFollow::Caret:
      // Without a known caret, both modes fall back to the pointer.
      if (auto c = caretLocal()) return regionAround(*c, kCaretBias);
      [[fallthrough]];
    case TVFollow::Cursor: return regionAround(pointerGlobal() - displayFrame.topLeft(), kCentreBias);
    case TVFollow::Full: return fullRegion();
    case TVFollow::Manual:
    case TVFollow::Off: return regionAround(panCenter, kCentreBias);
  }
  return {};
}

TVLens LensGeometry::lens(bool caretKnown) const {
  TVLens l;
  l.display = displayFrame;
  l.region = region;
  l.nat = nativeDetent;
  l.follow = follow;
  l.resolved = follow;
  if (follow == TVFollow::Auto) l.resolved = caretKnown ? TVFollow::Caret : TVFollow::Cursor;
  const double rw = region.width() / unitsPerPoint;  // points
  // Taken from the region rather than the zoom field, so a lens shrunk to fit reports what it
  // shows: 150 points wide reads as 2.4.
  l.zoom = rw > 0 ? kWidthPoints / rw : 0;
  l.mag = (rw > 0 && backingScale > 0) ? outW / (rw * backingScale) : 1.0;
  return l;
}

int LensGeometry::jpegQuality() const {
  double q = 0.85;
  if (!nativeDetent) {
    const double rw = region.width() / unitsPerPoint;
    // Output pixels per captured pixel set the quality: a factor of 2 gives 0.70, and from 3
    // upwards the 0.85 cap holds.
    q = (rw > 0 && backingScale > 0) ? 0.55 + (outW / (rw * backingScale) - 1) * 0.15 : 0.55;
    q = std::clamp(q, 0.55, 0.85);
  }
  return static_cast<int>(std::lround(q * 100));
}

std::optional<QPointF> LensGeometry::pointerIn(const TVLens& l, QPointF pointerGlobal) {
  if (!hasRegion(l.region)) return std::nullopt;
  const QPointF p = pointerGlobal - l.display.topLeft() - l.region.topLeft();
  const double x = p.x() / l.region.width(), y = p.y() / l.region.height();
  if (x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
  return QPointF(x, y);
}

std::optional<QPointF> LensGeometry::pointTarget(const TVLens& l, double x, double y) {
  if (!hasRegion(l.region)) return std::nullopt;
  // Not finite counts as 0, like any value at or below 0.
  x = std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
  y = std::isfinite(y) ? std::clamp(y, 0.0, 1.0) : 0.0;
  return QPointF(l.display.left() + l.region.left() + x * l.region.width(),
                 l.display.top() + l.region.top() + y * l.region.height());
}

}  // namespace capture
