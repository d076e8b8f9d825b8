/*
 * Holds the overlay's look as plain fields and draws it on demand. configure() picks the mode and
 * derives radius, colours and glow; moveTo() and ink() turn normalised points into view points.
 * Changes only report areas through damage(); the drawing happens when paint() is called with an
 * area. The position has two copies: last_ is the wanted one and drawnAt_ the drawn one, and
 * redrawForMode() brings the second up to the first while damaging both places.
 */
#include "desktop/overlay_view.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

#include "base/queue_check.h"
#include "desktop/overlay_geometry.h"

namespace desktop {

namespace {

// In view points. The line is centred on the shape's edge, so half of it lies outside; that is why
// the boxes below add kRingWidth / 2.
constexpr double kRingWidth = 3;

}  // namespace

OverlayView::OverlayView(QSizeF size) : size_(size) { ink_.setSize(size); }

QPointF OverlayView::toView(QPointF normalized) const {
  QPointF n = boundNormalized(normalized);
  return QPointF(size_.width() * n.x(), size_.height() * n.y());
}

// radius_ is derived from the size in configure(), so a new size reaches the spot only with the
// next configure().
void OverlayView::setSize(QSizeF size) {
  QUILLORA_ON_MAIN();
  size_ = size;
  ink_.setSize(size);
  damageAll();
}

// Rounds outward, so partly covered edge points are repainted too: 10.4 to 20.2 becomes 10 to 21.
// Areas outside the view and empty ones report nothing.
void OverlayView::damage(const QRectF& r) {
  if (!onDamage_ || r.isEmpty()) return;
  QRect a = r.intersected(bounds()).toAlignedRect();
  if (!a.isEmpty()) onDamage_(QRegion(a));
}

void OverlayView::damageAll() { damage(bounds()); }

QRectF OverlayView::squareHole(QPointF at) const {
  double a = 1.6 * radius_;
  double b = 0.62 * a;
  return QRectF(at.x() - a, at.y() - b, 2 * a, 2 * b);
}

// Radius 80 gives a dot of 12.8 and a core of about 5.4. The minimum of 7 takes over below a
// radius of 43.75, so a small spot still has a visible pointer.
double OverlayView::dotRadius() const { return std::max(7.0, 0.16 * radius_); }
double OverlayView::coreRadius() const { return std::max(3.0, 0.42 * dotRadius()); }

// Damage, sprite and the dimming around it all use this box, so they agree on its edges. Its
// margin must hold the outer half of the outline and the glow.
QRect OverlayView::spotBox() const {
  double m = kRingWidth / 2 + shadowMargin(ringShadowRadius_);
  QRectF box = mode_ == QLatin1String("square") ? squareHole(QPointF(0, 0)).adjusted(-m, -m, m, m)
                                                : circleRect(QPointF(0, 0), radius_ + m);
  return box.toAlignedRect();
}

// Modes without a spot or dot get an empty rectangle, which damage() ignores.
QRectF OverlayView::modeArea(QPointF at) const {
  if (isSpotMode()) return QRectF(spotBox().translated(spotOrigin(at)));
  if (mode_ == QLatin1String("pointer")) return circleRect(at, dotRadius() + shadowMargin(dotShadowRadius_));
  return {};
}

// The order matters: the size helpers read mode_, radius_ and the shadow radii, so these are set
// before rebuildGlow() and redrawForMode(). The radius is a share of the shorter side: rf 0.1 on
// 1920 by 1080 gives 108, and never less than 8.
void OverlayView::configure(const QString& mode, double rf, int dim, const QColor& color) {
  QUILLORA_ON_MAIN();
  mode_ = mode;
  color_ = color;
  radius_ = std::max(8.0, rf * std::min(size_.width(), size_.height()));
  if (last_ == QPointF(0, 0)) last_ = center();

  dimOpacity_ = dim / 100.0;

  const bool blank = mode == QLatin1String("black") || mode == QLatin1String("white");
  blankVisible_ = markVisible_ = blank;
  if (blank) {
    layoutMark(mode == QLatin1String("white"));
    blankColor_ = mode == QLatin1String("white") ? Qt::white : Qt::black;
  }
  dimVisible_ = ringVisible_ = isSpotMode();
  dotVisible_ = coreVisible_ = mode == QLatin1String("pointer");
  inkVisible_ = mode == QLatin1String("annotate");

  if (isSpotMode()) {
    ringColor_ = ringShadow_ = color;
    ringShadowRadius_ = 12;
    ringShadowOpacity_ = 0.8;
  }
  if (mode == QLatin1String("pointer")) {
    dotColor_ = dotShadow_ = color;
    dotShadowRadius_ = 16;
    dotShadowOpacity_ = 0.9;
  }
  rebuildGlow();
  // The sprite's cache check compares only the pixel ratio, so a new mode, radius, colour or
  // dimming shows only if the old sprite is dropped here.
  spotSprite_ = QImage();
  // Visibility changed: everything may look different.
  damageAll();
  redrawForMode();
}

// Draws the shape around (0, 0) in the shadow colour and blurs it once; painting then only shifts
// the finished image. Modes without a glow leave it null, which the drawing code skips.
void OverlayView::rebuildGlow() {
  glow_ = {};
  QPainterPath shape;
  QColor shadow;
  double shadowRadius = 0, opacity = 0;
  bool stroke = false;
  if (isSpotMode()) {
    shape = QPainterPath();
    if (mode_ == QLatin1String("spotlight")) shape.addEllipse(QPointF(0, 0), radius_, radius_);
    else shape.addRect(squareHole(QPointF(0, 0)));
    shadow = ringShadow_;
    shadowRadius = ringShadowRadius_;
    opacity = ringShadowOpacity_;
    stroke = true;
  } else if (mode_ == QLatin1String("pointer")) {
    double d = dotRadius();
    shape.addEllipse(QPointF(0, 0), d, d);
    shadow = dotShadow_;
    shadowRadius = dotShadowRadius_;
    opacity = dotShadowOpacity_;
  } else {
    return;
  }
  if (opacity <= 0) return;
  double m = shadowMargin(shadowRadius) + (stroke ? kRingWidth / 2 : 0);
  QRectF box = shape.boundingRect().adjusted(-m, -m, m, m);
  QRect pixels = box.toAlignedRect();
  QImage img(pixels.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The block ends the painter before blurImage() works on the same pixels.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-pixels.topLeft());
    QColor c = withAlpha(shadow, opacity);
    if (stroke) {
      p.setPen(QPen(c, kRingWidth));
      p.setBrush(Qt::NoBrush);
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(c);
    }
    p.drawPath(shape);
  }
  blurImage(img, shadowSigma(shadowRadius));
  glow_.image = std::move(img);
  glow_.placement = QRectF(pixels);
}

// Damages the old place before drawnAt_ changes, then the new one; without the first, a moved spot
// would leave its old picture behind. Both areas use the current mode and radius, so a change of
// look needs configure()'s damageAll().
void OverlayView::redrawForMode() {
  QUILLORA_ON_MAIN();
  QRectF before = modeArea(drawnAt_);
  drawnAt_ = last_ == QPointF(0, 0) ? center() : last_;
  damage(before);
  damage(modeArea(drawnAt_));
}

void OverlayView::moveTo(QPointF normalized) {
  QUILLORA_ON_MAIN();
  last_ = toView(normalized);
  redrawForMode();
}

void OverlayView::layoutLayers() {
  QUILLORA_ON_MAIN();
  timer_.layout(size_);
  if (last_ == QPointF(0, 0)) last_ = center();
  damageAll();
  redrawForMode();
}

void OverlayView::layoutMark(bool onWhite) {
  QUILLORA_ON_MAIN();
  damage(mark_.layout(size_, onWhite));
}

// The timer is told here whether the cover is white, so call this after configure() when the mode
// changes.
void OverlayView::setTimer(bool on, int64_t secs, bool warn) {
  QUILLORA_ON_MAIN();
  timer_.set(on, secs, warn, mode_ == QLatin1String("white"), size_);
}

// The position is kept even if the stroke step is refused, so the next redraw or mode starts from
// there. "up" hides the pen dot.
void OverlayView::ink(const QString& phase, double nx, double ny) {
  QUILLORA_ON_MAIN();
  QPointF p = toView(QPointF(nx, ny));
  last_ = p;
  if (!ink_.stroke(phase, p, color_)) return;
  updatePenDot(p, phase != QLatin1String("up"));
}

void OverlayView::updatePenDot(QPointF at, bool show) {
  QUILLORA_ON_MAIN();
  if (mode_ != QLatin1String("annotate")) return;
  ink_.movePenDot(at, show, color_);
}

void OverlayView::clearInk() {
  QUILLORA_ON_MAIN();
  ink_.clear();
  damageAll();
}

void OverlayView::paint(QPainter& p, const QRegion& area) const {
  QUILLORA_ON_MAIN();
  // A moving spot damages two rectangles far apart; drawing each on its own keeps the rasterised area to
  // them instead of everything between.
  if (area.rectCount() <= 8) {
    for (const QRect& r : area) paintClipped(p, QRegion(r));
  } else {
    // Each pass goes through the layers again, so an area of many pieces is drawn in one pass.
    paintClipped(p, area);
  }
}

// Returns a null image when there is nothing to draw or the image could not be made; the caller
// checks for that. A call with another pixel ratio replaces the cached sprite.
const QImage& OverlayView::spotSprite(qreal devicePixelRatio) const {
  if (!spotSprite_.isNull() && spotSprite_.devicePixelRatio() == devicePixelRatio) return spotSprite_;
  spotSprite_ = QImage();
  const QRect box = spotBox();
  if (box.isEmpty() || !(dimVisible_ || ringVisible_)) return spotSprite_;
  QImage img((QSizeF(box.size()) * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) return spotSprite_;
  img.setDevicePixelRatio(devicePixelRatio);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(-box.topLeft());
  const bool spotlight = mode_ == QLatin1String("spotlight");
  if (dimVisible_ && dimOpacity_ > 0) {
    QPainterPath mask;
    // With the odd-even rule the hole lies inside two shapes and stays unfilled, while the rest of
    // the box lies inside one and is dimmed.
    mask.setFillRule(Qt::OddEvenFill);
    mask.addRect(QRectF(box));
    if (spotlight) mask.addEllipse(QPointF(0, 0), radius_, radius_);
    else mask.addRect(squareHole(QPointF(0, 0)));
    p.fillPath(mask, QColor(0, 0, 0, int(std::lround(255 * dimOpacity_))));
  }
  if (ringVisible_) {
    // The glow goes first so that the sharp outline lies on top of it.
    if (!glow_.image.isNull()) p.drawImage(glow_.placement.topLeft().toPoint(), glow_.image);
    p.setPen(QPen(ringColor_, kRingWidth));
    p.setBrush(Qt::NoBrush);
    if (spotlight) p.drawEllipse(QPointF(0, 0), radius_, radius_);
    else p.drawRect(squareHole(QPointF(0, 0)));
  }
  p.end();
  spotSprite_ = std::move(img);
  return spotSprite_;
}

// Draws from bottom to top: spot, ink, pointer, blank cover, mark, timer. The timer thus stays
// visible over a black or white cover. The clip is intersected with the caller's own, and save()
// and restore() leave the painter as it was.
void OverlayView::paintClipped(QPainter& p, const QRegion& area) const {
  p.save();
  p.setClipRegion(area, Qt::IntersectClip);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QPointF at = drawnAt_;
  const bool square = mode_ == QLatin1String("square");
  const bool spotlight = mode_ == QLatin1String("spotlight");

  auto drawGlow = [&](const OverlayGlow& g, QPointF origin) {
    if (g.image.isNull()) return;
    // Whole pixels: the glow is soft, and an unscaled blit keeps the 120 Hz path cheap.
    QPoint topLeft = (g.placement.topLeft() + origin).toPoint();
    p.drawImage(topLeft, g.image);
  };

  if (spotlight || square) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatio() : 1.0;
    const QRect placed = spotBox().translated(spotOrigin(at));
    if (dimVisible_ && dimOpacity_ > 0) {
      const QColor dim(0, 0, 0, int(std::lround(255 * dimOpacity_)));
      // The sprite already holds the dimming inside its box, so the box is left out here. Dimming
      // it twice at 0.5 would darken it to 0.75.
      for (const QRect& r : (area & bounds().toAlignedRect()) - QRegion(placed)) p.fillRect(r, dim);
    }
    const QImage& sprite = spotSprite(dpr);
    if (!sprite.isNull()) p.drawImage(placed.topLeft(), sprite);
  }
  if (inkVisible_) ink_.paint(p, area);
  if (dotVisible_ && mode_ == QLatin1String("pointer")) {
    drawGlow(glow_, at);
    p.setPen(Qt::NoPen);
    p.setBrush(dotColor_);
    p.drawEllipse(at, dotRadius(), dotRadius());
  }
  if (coreVisible_) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(at, coreRadius(), coreRadius());
  }
  if (blankVisible_) p.fillRect(bounds(), blankColor_);
  if (markVisible_) mark_.paint(p, size_);
  if (timer_.shown()) timer_.paint(p);
  p.restore();
}

// Uses the same paint() as the window. A view of 100 by 50 points at ratio 2 gives 200 by 100
// pixels, still drawn in view points.
QImage OverlayView::render(qreal devicePixelRatio) const {
  QUILLORA_ON_MAIN();
  QSize pixels = (size_ * devicePixelRatio).toSize();
  QImage img(pixels, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(devicePixelRatio);
  img.fill(Qt::transparent);
  QPainter p(&img);
  paint(p, QRegion(bounds().toAlignedRect()));
  return img;
}

}  // namespace desktop
