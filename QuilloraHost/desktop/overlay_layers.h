#pragma once
// The overlay's self-contained layers, each with its own state, drawing and damage: the ink strokes with the
// pen dot, the product's mark on a blank cover, and the audience timer. OverlayView composes them with the
// spot and pointer it draws itself. Geometry is in view points, top-down; main queue only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace desktop {

// Where a change asks to be repainted.
using OverlayDamage = std::function<void(const QRectF&)>;

// A rectangle laid out from the view's bottom edge (y upwards from it), as a top-down one: the one place
// where bottom-up geometry becomes top-down.
QRectF bottomAnchored(QSizeF view, qreal x, qreal y, qreal w, qreal h);

// Soft shadows and glows: a layer shadow of radius R looks like a Gaussian of sigma R/2, approximated by
// three box passes per axis.
double shadowSigma(double shadowRadius);
// How far past the shape a blurred copy still shows.
double shadowMargin(double shadowRadius);
void blurImage(QImage& premultiplied, double sigma);
QColor withAlpha(QColor c, double a);
QRectF circleRect(QPointF c, double r);

// A blurred copy of a shape, drawn beneath it as its glow or shadow.
struct OverlayGlow {
  QImage image;      // premultiplied; may be at a lower resolution than the view
  QRectF placement;  // where it lands, relative to the shape's centre (or absolute for the timer)
};

// Ink: strokes in drawing order; the pen dot sits among them where it was first added. The strokes already
// drawn are kept rasterised, so a repaint blits them instead of stroking every path again.
class OverlayInk {
 public:
  static constexpr double kWidth = 5;
  static constexpr double kPenDotRadius = 5;  // diameter 10

  explicit OverlayInk(OverlayDamage damage) : damage_(std::move(damage)) {}
  void setSize(QSizeF size);
  // One step of a stroke ("down", "move", anything else ends it) at a view point; false for a move with no
  // stroke begun, which changes nothing.
  bool stroke(const QString& phase, QPointF at, const QColor& color);
  void movePenDot(QPointF at, bool show, const QColor& color);
  void clear();
  void paint(QPainter& p, const QRegion& area) const;

  size_t strokeCount() const { return strokes_.size(); }
  bool penDotShown() const { return penDot_.has_value(); }

 private:
  struct Stroke {
    QPainterPath path;
    QColor color;
  };
  void drawIntoCache(const std::function<void(QPainter&)>& draw);
  void rebuildCache();

  OverlayDamage damage_;
  QSizeF size_;
  std::vector<Stroke> strokes_;
  std::optional<size_t> current_;  // index of the stroke being drawn
  std::optional<QPointF> penDot_;
  QColor penColor_;
  QImage cache_;  // made with the first stroke, dropped by clear()
};

// The product's mark at the bottom left of a blank cover.
class OverlayMark {
 public:
  OverlayMark();
  // Lays the mark out for the view's size and the cover's colour; returns the area it covers.
  QRectF layout(QSizeF view, bool onWhite);
  void paint(QPainter& p, QSizeF view) const;
  double opacity() const { return opacity_; }

 private:
  double s_ = 22;  // the tile's side, the unit of the mark's layout
  double opacity_ = 1.0;
  QFont tileFont_, wordFont_;
  QColor wordColor_ = Qt::white;
};

// The audience timer: a centred band above the bottom edge with a soft shadow.
class OverlayTimer {
 public:
  explicit OverlayTimer(OverlayDamage damage);
  // "-M:SS" below zero, "M:SS" otherwise (minutes unbounded, seconds two digits); the magnitude is unsigned
  // so that the most negative count has one.
  static QString text(int64_t secs);
  void set(bool on, int64_t secs, bool warn, bool onWhite, QSizeF view);
  // The band follows the view's size.
  void layout(QSizeF view);
  void paint(QPainter& p) const;

  bool shown() const { return visible_; }
  const QString& textShown() const { return text_; }
  double fontSize() const { return fontSize_; }
  QRectF band() const { return band_; }
  QColor color() const { return color_; }

 private:
  void rebuildShadow();

  OverlayDamage damage_;
  bool visible_ = false;
  QString text_;
  QFont font_;
  double fontSize_ = 36;
  QRectF band_;
  QColor color_ = Qt::white, shadowColor_ = Qt::black;
  OverlayGlow shadow_;
};

}  // namespace desktop
