#include "desktop/overlay_view.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

#include "desktop/overlay_geometry.h"

namespace desktop {

namespace {

constexpr double kRingWidth = 3;
constexpr double kInkWidth = 5;
constexpr double kPenDotRadius = 5;  // diameter 10
const QColor kMarkTileColor = QColor::fromRgbF(0.239f, 0.357f, 1.0f);
// The platform's alert red, used for a timer that is running out on a dark cover.
const QColor kSystemRed = QColor(255, 59, 48);
const QColor kWarningOnWhite = QColor::fromRgbF(0.72f, 0.0f, 0.0f);
// The timer's shadow is wide and soft, so it is blurred at a quarter of the resolution.
constexpr double kTimerShadowScale = 0.25;

// A layer shadow of radius R looks like a Gaussian of sigma R/2.
double sigmaFor(double shadowRadius) { return shadowRadius / 2.0; }
// How far past the shape a blurred copy still shows.
double glowMargin(double shadowRadius) { return std::ceil(3 * sigmaFor(shadowRadius)) + 2; }

// Three box passes per axis approximate a Gaussian (widths as in Kovesi's "fast almost-Gaussian filtering").
std::array<int, 3> boxesFor(double sigma) {
  const int n = 3;
  double wIdeal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(wIdeal));
  if (wl % 2 == 0) --wl;
  int wu = wl + 2;
  double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  int m = static_cast<int>(std::lround(mIdeal));
  std::array<int, 3> r{};
  for (int i = 0; i < n; ++i) r[i] = ((i < m ? wl : wu) - 1) / 2;
  return r;
}

// One box pass along a line of `count` pixels `stride` apart; pixels past the ends count as transparent.
void boxLine(const uint32_t* src, uint32_t* dst, int count, int stride, int radius) {
  const int size = 2 * radius + 1;
  int sum[4] = {0, 0, 0, 0};
  auto add = [&](uint32_t px, int sign) {
    sum[0] += sign * int(px & 0xff);
    sum[1] += sign * int((px >> 8) & 0xff);
    sum[2] += sign * int((px >> 16) & 0xff);
    sum[3] += sign * int(px >> 24);
  };
  for (int i = 0; i < std::min(radius, count); ++i) add(src[i * stride], 1);
  for (int i = 0; i < count; ++i) {
    int in = i + radius;
    if (in < count) add(src[in * stride], 1);
    int out = i - radius - 1;
    if (out >= 0) add(src[out * stride], -1);
    uint32_t px = uint32_t(sum[0] / size) | uint32_t(sum[1] / size) << 8 | uint32_t(sum[2] / size) << 16 |
                  uint32_t(sum[3] / size) << 24;
    dst[i * stride] = px;
  }
}

void blur(QImage& img, double sigma) {
  if (sigma <= 0 || img.isNull()) return;
  const int w = img.width(), h = img.height();
  const int stride = img.bytesPerLine() / 4;
  std::vector<uint32_t> tmp(size_t(h) * stride);
  auto* px = reinterpret_cast<uint32_t*>(img.bits());
  for (int r : boxesFor(sigma)) {
    if (r <= 0) continue;
    for (int y = 0; y < h; ++y) boxLine(px + size_t(y) * stride, tmp.data() + size_t(y) * stride, w, 1, r);
    for (int x = 0; x < w; ++x) boxLine(tmp.data() + x, px + x, h, stride, r);
  }
}

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(float(c.alphaF() * a));
  return c;
}

QRectF circleRect(QPointF c, double r) { return QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r); }

}  // namespace

OverlayView::OverlayView(QSizeF size) : size_(size) {
  timerFont_.setWeight(QFont::Bold);
  timerFont_.setPixelSize(36);
  timerFontSize_ = 36;
  tileFont_.setWeight(QFont::ExtraBold);
  wordFont_.setWeight(QFont::DemiBold);
}

QPointF OverlayView::toView(QPointF normalized) const {
  QPointF n = boundNormalized(normalized);
  return QPointF(size_.width() * n.x(), size_.height() * n.y());
}

QRectF OverlayView::bottomAnchored(qreal x, qreal y, qreal w, qreal h) const {
  return QRectF(x, size_.height() - y - h, w, h);
}

void OverlayView::setSize(QSizeF size) {
  size_ = size;
  if (!inkCache_.isNull() && inkCache_.size() != size.toSize()) rebuildInkCache();
  damageAll();
}

void OverlayView::drawIntoInkCache(const std::function<void(QPainter&)>& draw) {
  if (inkCache_.isNull()) {
    inkCache_ = QImage(size_.toSize(), QImage::Format_ARGB32_Premultiplied);
    inkCache_.fill(Qt::transparent);
  }
  if (inkCache_.isNull()) return;  // an empty view
  QPainter p(&inkCache_);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
}

void OverlayView::rebuildInkCache() {
  inkCache_ = QImage();
  for (const Stroke& s : strokes_)
    drawIntoInkCache([&](QPainter& p) {
      if (s.path.boundingRect().isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(s.color);
        p.drawEllipse(s.path.currentPosition(), kInkWidth / 2, kInkWidth / 2);
      } else {
        p.setPen(QPen(s.color, kInkWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(s.path);
      }
    });
}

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

double OverlayView::dotRadius() const { return std::max(7.0, 0.16 * radius_); }
double OverlayView::coreRadius() const { return std::max(3.0, 0.42 * dotRadius()); }

QRect OverlayView::spotBox() const {
  double m = kRingWidth / 2 + glowMargin(ringShadowRadius_);
  QRectF box = mode_ == QLatin1String("square") ? squareHole(QPointF(0, 0)).adjusted(-m, -m, m, m)
                                                : circleRect(QPointF(0, 0), radius_ + m);
  return box.toAlignedRect();
}

QRectF OverlayView::modeArea(QPointF at) const {
  if (isSpotMode()) return QRectF(spotBox().translated(spotOrigin(at)));
  if (mode_ == QLatin1String("pointer")) return circleRect(at, dotRadius() + glowMargin(dotShadowRadius_));
  return {};
}

void OverlayView::configure(const QString& mode, double rf, int dim, const QColor& color) {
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
  spotSprite_ = QImage();
  // Visibility changed: everything may look different.
  damageAll();
  redrawForMode();
}

void OverlayView::rebuildGlow() {
  glow_ = {};
  QPainterPath shape;
  QColor shadow;
  double shadowRadius = 0, opacity = 0;
  bool stroke = false;
  if (isSpotMode()) {
    shape = QPainterPath();
    if (mode_ == QLatin1String("spotlight"))
      shape.addEllipse(QPointF(0, 0), radius_, radius_);
    else
      shape.addRect(squareHole(QPointF(0, 0)));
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
  double m = glowMargin(shadowRadius) + (stroke ? kRingWidth / 2 : 0);
  QRectF box = shape.boundingRect().adjusted(-m, -m, m, m);
  QRect pixels = box.toAlignedRect();
  QImage img(pixels.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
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
  blur(img, sigmaFor(shadowRadius));
  glow_.image = std::move(img);
  glow_.placement = QRectF(pixels);
}

void OverlayView::redrawForMode() {
  QRectF before = modeArea(drawnAt_);
  drawnAt_ = last_ == QPointF(0, 0) ? center() : last_;
  damage(before);
  damage(modeArea(drawnAt_));
}

void OverlayView::moveTo(QPointF normalized) {
  last_ = toView(normalized);
  redrawForMode();
}

void OverlayView::layoutLayers() {
  timerBand_ = bottomAnchored(0, 0.12 * size_.height(), size_.width(), 1.25 * timerFontSize_);
  rebuildTimerShadow();
  if (last_ == QPointF(0, 0)) last_ = center();
  damageAll();
  redrawForMode();
}

void OverlayView::layoutMark(bool onWhite) {
  markS_ = std::max(22.0, 0.028 * size_.height());
  markOnWhite_ = onWhite;
  tileFont_.setPixelSize(std::max(1, int(std::lround(0.5 * markS_))));
  wordFont_.setPixelSize(std::max(1, int(std::lround(0.62 * markS_))));
  wordColor_ = onWhite ? Qt::black : Qt::white;
  markOpacity_ = onWhite ? 0.30 : 0.38;
  damage(bottomAnchored(0, 0, 9 * markS_, 3 * markS_));
}

QString OverlayView::timerText(int64_t secs) {
  uint64_t magnitude = secs < 0 ? uint64_t(0) - uint64_t(secs) : uint64_t(secs);
  return QStringLiteral("%1%2:%3")
      .arg(secs < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 60)
      .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

void OverlayView::setTimer(bool on, int64_t secs, bool warn) {
  QRectF before = timerShadow_.placement.united(timerBand_);
  timerVisible_ = on;
  if (!on) {
    damage(before);
    return;
  }
  timerText_ = timerText(secs);
  timerFontSize_ = std::clamp(0.22 * size_.height(), 64.0, 320.0);
  timerFont_.setPixelSize(int(std::lround(timerFontSize_)));

  const bool white = mode_ == QLatin1String("white");
  QColor normal = white ? QColor(Qt::black) : QColor(Qt::white);
  QColor warning = white ? kWarningOnWhite : kSystemRed;
  timerShadowColor_ = white ? Qt::white : Qt::black;
  timerColor_ = (warn || secs < 0) ? warning : normal;

  timerBand_ = bottomAnchored(0, 0.12 * size_.height(), size_.width(), 1.25 * timerFontSize_);
  rebuildTimerShadow();
  damage(before);
  damage(timerShadow_.placement.united(timerBand_));
}

void OverlayView::rebuildTimerShadow() {
  timerShadow_ = {};
  if (timerText_.isEmpty() || timerBand_.isEmpty()) return;
  const double radius = 18;
  double m = glowMargin(radius);
  QRectF box = timerBand_.adjusted(-m, -m, m, m);
  QSize pixels((box.size() * kTimerShadowScale).toSize().expandedTo(QSize(1, 1)));
  QImage img(pixels, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(kTimerShadowScale, kTimerShadowScale);
    p.translate(-box.topLeft());
    p.setFont(timerFont_);
    p.setPen(withAlpha(timerShadowColor_, 0.85));
    p.drawText(timerBand_, Qt::AlignCenter, timerText_);
  }
  blur(img, sigmaFor(radius) * kTimerShadowScale);
  timerShadow_.image = std::move(img);
  timerShadow_.placement = box;
}

void OverlayView::ink(const QString& phase, double nx, double ny) {
  QPointF p = toView(QPointF(nx, ny));
  last_ = p;
  const double m = kInkWidth / 2 + 1;
  if (phase == QLatin1String("down")) {
    Stroke s;
    s.path.moveTo(p);
    s.path.lineTo(p);
    s.color = color_;
    strokes_.push_back(std::move(s));
    current_ = strokes_.size() - 1;
    // A tap: the round caps of a zero-length line.
    drawIntoInkCache([&](QPainter& ink) {
      ink.setPen(Qt::NoPen);
      ink.setBrush(strokes_.back().color);
      ink.drawEllipse(p, kInkWidth / 2, kInkWidth / 2);
    });
    damage(circleRect(p, m));
  } else if (phase == QLatin1String("move")) {
    if (!current_) return;
    Stroke& stroke = strokes_[*current_];
    QPointF from = stroke.path.currentPosition();
    stroke.path.lineTo(p);
    // Round caps on every segment make the round joins; the colours are opaque, so overlaps do not show.
    drawIntoInkCache([&](QPainter& ink) {
      ink.setPen(QPen(stroke.color, kInkWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      ink.drawLine(from, p);
    });
    damage(QRectF(from, p).normalized().adjusted(-m, -m, m, m));
  } else {
    current_.reset();
  }
  updatePenDot(p, phase != QLatin1String("up"));
}

void OverlayView::updatePenDot(QPointF at, bool show) {
  if (mode_ != QLatin1String("annotate")) return;
  if (penDot_) damage(circleRect(*penDot_, kPenDotRadius + 1));
  if (!show) {
    penDot_.reset();
    return;
  }
  if (!penDot_) penColor_ = withAlpha(color_, 0.9);
  penDot_ = at;
  damage(circleRect(at, kPenDotRadius + 1));
}

void OverlayView::clearInk() {
  strokes_.clear();
  current_.reset();
  penDot_.reset();
  inkCache_ = QImage();
  damageAll();
}

void OverlayView::paint(QPainter& p, const QRegion& area) const {
  // A moving spot damages two rectangles far apart; drawing each on its own keeps the rasterised area to
  // them instead of everything between.
  if (area.rectCount() <= 8) {
    for (const QRect& r : area) paintClipped(p, QRegion(r));
  } else {
    paintClipped(p, area);
  }
}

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
    mask.setFillRule(Qt::OddEvenFill);
    mask.addRect(QRectF(box));
    if (spotlight)
      mask.addEllipse(QPointF(0, 0), radius_, radius_);
    else
      mask.addRect(squareHole(QPointF(0, 0)));
    p.fillPath(mask, QColor(0, 0, 0, int(std::lround(255 * dimOpacity_))));
  }
  if (ringVisible_) {
    if (!glow_.image.isNull()) p.drawImage(glow_.placement.topLeft().toPoint(), glow_.image);
    p.setPen(QPen(ringColor_, kRingWidth));
    p.setBrush(Qt::NoBrush);
    if (spotlight)
      p.drawEllipse(QPointF(0, 0), radius_, radius_);
    else
      p.drawRect(squareHole(QPointF(0, 0)));
  }
  p.end();
  spotSprite_ = std::move(img);
  return spotSprite_;
}

void OverlayView::paintClipped(QPainter& p, const QRegion& area) const {
  p.save();
  p.setClipRegion(area, Qt::IntersectClip);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QPointF at = drawnAt_;
  const bool square = mode_ == QLatin1String("square");
  const bool spotlight = mode_ == QLatin1String("spotlight");

  auto drawGlow = [&](const Glow& g, QPointF origin) {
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
      for (const QRect& r : (area & bounds().toAlignedRect()) - QRegion(placed)) p.fillRect(r, dim);
    }
    const QImage& sprite = spotSprite(dpr);
    if (!sprite.isNull()) p.drawImage(placed.topLeft(), sprite);
  }
  if (inkVisible_) {
    if (!inkCache_.isNull())
      for (const QRect& r : area) p.drawImage(r, inkCache_, r);
    if (penDot_) {
      p.setPen(Qt::NoPen);
      p.setBrush(penColor_);
      p.drawEllipse(*penDot_, kPenDotRadius, kPenDotRadius);
    }
  }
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
  if (markVisible_) {
    const double s = markS_;
    p.setOpacity(markOpacity_);
    QRectF tile = bottomAnchored(1.4 * s, 1.4 * s, s, s);
    p.setPen(Qt::NoPen);
    p.setBrush(kMarkTileColor);
    p.drawRoundedRect(tile, 6, 6);
    p.setFont(tileFont_);
    p.setPen(Qt::white);
    p.drawText(tile, Qt::AlignCenter, QStringLiteral("Q"));
    p.setFont(wordFont_);
    p.setPen(wordColor_);
    p.drawText(bottomAnchored(2.74 * s, 1.51 * s, 6 * s, 0.78 * s), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quillora"));
    p.setOpacity(1.0);
  }
  if (timerVisible_) {
    if (!timerShadow_.image.isNull()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(timerShadow_.placement, timerShadow_.image);
    }
    p.setFont(timerFont_);
    p.setPen(timerColor_);
    p.drawText(timerBand_, Qt::AlignCenter, timerText_);
  }
  p.restore();
}

QImage OverlayView::render(qreal devicePixelRatio) const {
  QSize pixels = (size_ * devicePixelRatio).toSize();
  QImage img(pixels, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(devicePixelRatio);
  img.fill(Qt::transparent);
  QPainter p(&img);
  paint(p, QRegion(bounds().toAlignedRect()));
  return img;
}

}  // namespace desktop
