#pragma once
// The drawing of the presentation overlay: a dimming layer with a spot cut out, the spot's glowing outline,
// a pointer dot with a white core, ink strokes with a pen dot, a blank cover with the product's mark and the
// audience timer. It keeps the current mode, colour, radius and position; OverlayController sets them.
//
// Geometry is in Qt's space: view points, origin at the top left, y downwards. A normalised phone point
// (x, y) is simply (w·x, h·y) here. The few things that are laid out from the bottom edge (the mark, the timer
// band) go through bottomAnchored(), the one place where bottom-up geometry becomes top-down. The ink, the
// mark and the timer are layers of their own (overlay_layers.h); the view draws the spot and the pointer.
//
// Every change records the area it touched; the window repaints only that (a moving spot touches two small
// rectangles, not the whole display). Main queue only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/overlay_layers.h"

class QPainter;

namespace desktop {

class OverlayView {
 public:
  explicit OverlayView(QSizeF size = {});
  // The layers report damage through this object.
  OverlayView(const OverlayView&) = delete;
  OverlayView& operator=(const OverlayView&) = delete;

  // The view's size in points; set when the panel moves to a display, then layoutLayers().
  void setSize(QSizeF size);
  QSizeF size() const { return size_; }

  // rf is already clamped by the caller; dim is 0 ... 100.
  void configure(const QString& mode, double rf, int dim, const QColor& color);
  void redrawForMode();
  void layoutLayers();
  void layoutMark(bool onWhite);
  void setTimer(bool on, int64_t secs, bool warn);
  // One step of an ink stroke at a normalised point.
  void ink(const QString& phase, double nx, double ny);
  void updatePenDot(QPointF at, bool show);
  void clearInk();
  // Moves the position to a normalised point and redraws the current mode there.
  void moveTo(QPointF normalized);

  // Draws the parts of the view inside `area` (view points) over whatever `p` holds there.
  void paint(QPainter& p, const QRegion& area) const;
  // The whole view on a transparent image of its size (premultiplied ARGB), at the given pixel ratio.
  QImage render(qreal devicePixelRatio = 1.0) const;

  // Called with the area that needs repainting after a change.
  void setDamageHandler(std::function<void(const QRegion&)> handler) { onDamage_ = std::move(handler); }

  static QString timerText(int64_t secs) { return OverlayTimer::text(secs); }

  const QString& mode() const { return mode_; }
  double radius() const { return radius_; }
  const QColor& color() const { return color_; }
  QPointF position() const { return last_; }
  bool timerShown() const { return timer_.shown(); }
  QString timerTextShown() const { return timer_.textShown(); }
  double timerFontSize() const { return timer_.fontSize(); }
  // The timer's band in view points (top-down).
  QRectF timerBand() const { return timer_.band(); }
  QColor timerColor() const { return timer_.color(); }
  double markOpacity() const { return mark_.opacity(); }
  size_t strokeCount() const { return ink_.strokeCount(); }
  bool penDotShown() const { return ink_.penDotShown(); }

 private:
  QRectF bounds() const { return QRectF(QPointF(0, 0), size_); }
  QPointF center() const { return QPointF(size_.width() / 2, size_.height() / 2); }
  QPointF toView(QPointF normalized) const;
  bool isSpotMode() const { return mode_ == QLatin1String("spotlight") || mode_ == QLatin1String("square"); }
  QRectF squareHole(QPointF at) const;
  double dotRadius() const;
  double coreRadius() const;
  // The area the current mode's shapes cover at `at`, glow included.
  QRectF modeArea(QPointF at) const;
  // The spot modes draw their spot on whole points: where it lands for position `at`.
  static QPoint spotOrigin(QPointF at) { return QPoint(int(std::lround(at.x())), int(std::lround(at.y()))); }
  // The spot's box (dimming, glow and outline around it) relative to its centre, in whole points.
  QRect spotBox() const;
  const QImage& spotSprite(qreal devicePixelRatio) const;
  void rebuildGlow();
  void damage(const QRectF& r);
  void damageAll();
  void paintClipped(QPainter& p, const QRegion& area) const;

  QSizeF size_;
  QString mode_ = QStringLiteral("off");
  double radius_ = 80;
  QColor color_ = Qt::white;
  QPointF last_{0, 0};     // (0, 0): not set yet; replaced by the centre before drawing
  QPointF drawnAt_{0, 0};  // where the mode's shapes were last built (the position at the last redraw)

  // Which layers show.
  bool dimVisible_ = false, ringVisible_ = false, dotVisible_ = false, coreVisible_ = false;
  bool blankVisible_ = false, markVisible_ = false, inkVisible_ = false;

  double dimOpacity_ = 1.0;
  QColor blankColor_ = Qt::black;
  QColor ringColor_ = Qt::black, ringShadow_ = Qt::black;
  double ringShadowRadius_ = 3, ringShadowOpacity_ = 0;
  QColor dotColor_ = Qt::black, dotShadow_ = Qt::black;
  double dotShadowRadius_ = 3, dotShadowOpacity_ = 0;
  OverlayGlow glow_;  // of the ring (spot modes) or of the dot ("pointer"), in shape-centred coordinates
  // The spot modes' box rasterised once per look (mode, radius, colours, dimming, pixel ratio): a moving
  // spot is then one blit and a few plain fills of the dimming around it. Dropped by configure().
  mutable QImage spotSprite_;

  OverlayInk ink_{[this](const QRectF& r) { damage(r); }};
  OverlayMark mark_;
  OverlayTimer timer_{[this](const QRectF& r) { damage(r); }};

  std::function<void(const QRegion&)> onDamage_;
};

}  // namespace desktop
