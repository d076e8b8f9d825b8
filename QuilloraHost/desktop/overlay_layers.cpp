/*
 * Draws three overlay layers that hold their own state. Ink strokes are rasterised into a cache
 * segment by segment as they arrive, and a repaint copies from it. The mark works out its fonts,
 * colours and scale in layout(), which has to run before paint(). The timer renders its blurred
 * shadow when its text or band is set, so that painting it takes one image and one line of text.
 * Strokes, the pen dot and set() report what they touch through damage_; clear() and layout()
 * leave the repaint to the caller.
 */
#include "desktop/overlay_layers.h"

#include "base/queue_check.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

namespace desktop {

namespace {

const QColor kMarkTileColor = QColor::fromRgbF(0.239f, 0.357f, 1.0f);
// The platform's alert red, used for a timer that is running out on a dark cover.
const QColor kSystemRed = QColor(255, 59, 48);
const QColor kWarningOnWhite = QColor::fromRgbF(0.72f, 0.0f, 0.0f);
// The timer's shadow is wide and soft, so it is blurred at a quarter of the resolution.
constexpr double kTimerShadowScale = 0.25;
constexpr double kTimerShadowRadius = 18;

// Three box passes per axis approximate a Gaussian (widths as in Kovesi's "fast almost-Gaussian filtering").
std::array<int, 3> boxesFor(double sigma) {
  // For the timer's sigma of 2.25 the ideal width is 4.61, so wl is 3 and wu 5; mIdeal, 0.70,
  // rounds to one narrow pass, and the radii are 1, 2 and 2.
  const int n = 3;
  double wIdeal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(wIdeal));
  // Odd widths keep the box centred on its pixel, so the image does not shift.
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
  // The window slides, adding the pixel that enters and subtracting the one that leaves, so the
  // cost per pixel does not grow with the radius. src and dst must not overlap: a pixel is read
  // again on leaving, after its place in dst has been written.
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
    // The four channels are divided alike and rounded down, so no colour exceeds its alpha and the
    // pixel stays premultiplied.
    uint32_t px = uint32_t(sum[0] / size) | uint32_t(sum[1] / size) << 8 | uint32_t(sum[2] / size) << 16 |
                  uint32_t(sum[3] / size) << 24;
    dst[i * stride] = px;
  }
}

}  // namespace

// With a view 1000 high, y 120 and h 275 give a top edge of 1000 - 120 - 275 = 605.
QRectF bottomAnchored(QSizeF view, qreal x, qreal y, qreal w, qreal h) {
  return QRectF(x, view.height() - y - h, w, h);
}

double shadowSigma(double shadowRadius) { return shadowRadius / 2.0; }
double shadowMargin(double shadowRadius) { return std::ceil(3 * shadowSigma(shadowRadius)) + 2; }

// Needs 32 bits per pixel. A pass goes along the rows into tmp and then down the columns back into
// img, so the next box starts from the finished result of the last.
void blurImage(QImage& img, double sigma) {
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

// ---- ink

void OverlayInk::setSize(QSizeF size) {
  QUILLORA_ON_MAIN();
  size_ = size;
  // Strokes keep their coordinates when the view changes size, so they are redrawn into an image
  // of the new size rather than scaled.
  if (!cache_.isNull() && cache_.size() != size.toSize()) rebuildCache();
}

void OverlayInk::drawIntoCache(const std::function<void(QPainter&)>& draw) {
  if (cache_.isNull()) {
    cache_ = QImage(size_.toSize(), QImage::Format_ARGB32_Premultiplied);
    cache_.fill(Qt::transparent);
  }
  if (cache_.isNull()) return;  // an empty view
  QPainter p(&cache_);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
}

void OverlayInk::rebuildCache() {
  cache_ = QImage();
  for (const Stroke& s : strokes_)
    drawIntoCache([&](QPainter& p) {
      if (s.path.boundingRect().isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(s.color);
        p.drawEllipse(s.path.currentPosition(), kWidth / 2, kWidth / 2);
      } else {
        p.setPen(QPen(s.color, kWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(s.path);
      }
    });
}

bool OverlayInk::stroke(const QString& phase, QPointF p, const QColor& color) {
  QUILLORA_ON_MAIN();
  const double m = kWidth / 2 + 1;
  if (phase == QLatin1String("down")) {
    Stroke s;
    s.path.moveTo(p);
    s.path.lineTo(p);
    s.color = color;
    strokes_.push_back(std::move(s));
    // An index stays valid when strokes_ grows and moves its elements; a pointer would not.
    current_ = strokes_.size() - 1;
    // A tap: the round caps of a zero-length line.
    drawIntoCache([&](QPainter& ink) {
      ink.setPen(Qt::NoPen);
      ink.setBrush(strokes_.back().color);
      ink.drawEllipse(p, kWidth / 2, kWidth / 2);
    });
    damage_(circleRect(p, m));
  } else if (phase == QLatin1String("move")) {
    if (!current_) return false;
    Stroke& stroke = strokes_[*current_];
    QPointF from = stroke.path.currentPosition();
    stroke.path.lineTo(p);
    // Round caps on every segment make the round joins; the colours are opaque, so overlaps do not show.
    drawIntoCache([&](QPainter& ink) {
      ink.setPen(QPen(stroke.color, kWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      ink.drawLine(from, p);
    });
    // The pen may move left or up, which without normalized() would leave a negative width or
    // height. With m at 3.5, a segment from (10, 10) to (30, 20) damages 6.5 to 33.5 across and
    // 6.5 to 23.5 down.
    damage_(QRectF(from, p).normalized().adjusted(-m, -m, m, m));
  } else {
    current_.reset();
  }
  return true;
}

void OverlayInk::movePenDot(QPointF at, bool show, const QColor& color) {
  QUILLORA_ON_MAIN();
  if (penDot_) damage_(circleRect(*penDot_, kPenDotRadius + 1));
  if (!show) {
    penDot_.reset();
    return;
  }
  // The colour is taken when the dot appears and held until it is hidden.
  if (!penDot_) penColor_ = withAlpha(color, 0.9);
  penDot_ = at;
  damage_(circleRect(at, kPenDotRadius + 1));
}

void OverlayInk::clear() {
  QUILLORA_ON_MAIN();
  strokes_.clear();
  current_.reset();
  penDot_.reset();
  cache_ = QImage();
}

void OverlayInk::paint(QPainter& p, const QRegion& area) const {
  QUILLORA_ON_MAIN();
  if (!cache_.isNull())
    for (const QRect& r : area) p.drawImage(r, cache_, r);
  if (penDot_) {
    p.setPen(Qt::NoPen);
    p.setBrush(penColor_);
    p.drawEllipse(*penDot_, kPenDotRadius, kPenDotRadius);
  }
}

// ---- the mark

OverlayMark::OverlayMark() {
  tileFont_.setWeight(QFont::ExtraBold);
  wordFont_.setWeight(QFont::DemiBold);
}

QRectF OverlayMark::layout(QSizeF view, bool onWhite) {
  QUILLORA_ON_MAIN();
  s_ = std::max(22.0, 0.028 * view.height());
  tileFont_.setPixelSize(std::max(1, int(std::lround(0.5 * s_))));
  wordFont_.setPixelSize(std::max(1, int(std::lround(0.62 * s_))));
  wordColor_ = onWhite ? Qt::black : Qt::white;
  opacity_ = onWhite ? 0.30 : 0.38;
  // Room for what paint() places: the word's box ends at 2.74 + 6 = 8.74 units across, the tile at
  // 1.4 + 1 = 2.4 units up.
  return bottomAnchored(view, 0, 0, 9 * s_, 3 * s_);
}

void OverlayMark::paint(QPainter& p, QSizeF view) const {
  QUILLORA_ON_MAIN();
  const double s = s_;
  p.setOpacity(opacity_);
  QRectF tile = bottomAnchored(view, 1.4 * s, 1.4 * s, s, s);
  p.setPen(Qt::NoPen);
  p.setBrush(kMarkTileColor);
  p.drawRoundedRect(tile, 6, 6);
  p.setFont(tileFont_);
  p.setPen(Qt::white);
  p.drawText(tile, Qt::AlignCenter, QStringLiteral("Q"));
  p.setFont(wordFont_);
  p.setPen(wordColor_);
  p.drawText(bottomAnchored(view, 2.74 * s, 1.51 * s, 6 * s, 0.78 * s), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Quillora"));
  p.setOpacity(1.0);
}

// ---- the timer

OverlayTimer::OverlayTimer(OverlayDamage damage) : damage_(std::move(damage)) {
  font_.setWeight(QFont::Bold);
  font_.setPixelSize(36);
}

// 65 gives "1:05" and -75 gives "-1:15".
QString OverlayTimer::text(int64_t secs) {
  uint64_t magnitude = secs < 0 ? uint64_t(0) - uint64_t(secs) : uint64_t(secs);
  return QStringLiteral("%1%2:%3")
      .arg(secs < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 60)
      .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

void OverlayTimer::set(bool on, int64_t secs, bool warn, bool onWhite, QSizeF view) {
  QUILLORA_ON_MAIN();
  // Taken before new values replace it, so that the area of the old digits is repainted as well.
  QRectF before = shadow_.placement.united(band_);
  visible_ = on;
  if (!on) {
    damage_(before);
    return;
  }
  text_ = text(secs);
  // 0.22 of a height of 1080 is 237.6, set as 238 pixels; the limits take hold below about 291 and
  // above about 1455.
  fontSize_ = std::clamp(0.22 * view.height(), 64.0, 320.0);
  font_.setPixelSize(int(std::lround(fontSize_)));

  QColor normal = onWhite ? QColor(Qt::black) : QColor(Qt::white);
  QColor warning = onWhite ? kWarningOnWhite : kSystemRed;
  shadowColor_ = onWhite ? Qt::white : Qt::black;
  color_ = (warn || secs < 0) ? warning : normal;

  band_ = bottomAnchored(view, 0, 0.12 * view.height(), view.width(), 1.25 * fontSize_);
  rebuildShadow();
  damage_(before);
  damage_(shadow_.placement.united(band_));
}

void OverlayTimer::layout(QSizeF view) {
  QUILLORA_ON_MAIN();
  band_ = bottomAnchored(view, 0, 0.12 * view.height(), view.width(), 1.25 * fontSize_);
  rebuildShadow();
}

void OverlayTimer::rebuildShadow() {
  // Stays empty without text or band, which makes paint() skip the shadow.
  shadow_ = {};
  if (text_.isEmpty() || band_.isEmpty()) return;
  double m = shadowMargin(kTimerShadowRadius);
  QRectF box = band_.adjusted(-m, -m, m, m);
  // A view of 1920 by 1080 gives a box of 1978 by 355 points and an image of about 495 by 89
  // pixels.
  QSize pixels((box.size() * kTimerShadowScale).toSize().expandedTo(QSize(1, 1)));
  QImage img(pixels, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The block ends the painter before blurImage() works on the pixels.
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(kTimerShadowScale, kTimerShadowScale);
    // Takes effect before the scale: the box's corner moves to the image's origin, so the text
    // below can be drawn in view points.
    p.translate(-box.topLeft());
    p.setFont(font_);
    p.setPen(withAlpha(shadowColor_, 0.85));
    p.drawText(band_, Qt::AlignCenter, text_);
  }
  blurImage(img, shadowSigma(kTimerShadowRadius) * kTimerShadowScale);
  shadow_.image = std::move(img);
  shadow_.placement = box;
}

// Does not look at visible_, so the caller has to check shown() first.
void OverlayTimer::paint(QPainter& p) const {
  QUILLORA_ON_MAIN();
  if (!shadow_.image.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(shadow_.placement, shadow_.image);
  }
  p.setFont(font_);
  p.setPen(color_);
  p.drawText(band_, Qt::AlignCenter, text_);
}

}  // namespace desktop
