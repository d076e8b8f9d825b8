/*
 * Paints the window background and the Wi-Fi sign straight from item size and colour, so both
 * redraw at any size without image files.
 */
#include "app/host_backdrop.h"

#include <QPainter>
#include <QRadialGradient>

#include "app/host_deck.h"

// Opaque painting promises that each pixel gets covered, which the full deck fill at the start of
// paint provides.
HostFlowBackground::HostFlowBackground(QQuickItem* parent) : QQuickPaintedItem(parent) { setOpaquePainting(true); }

void HostFlowBackground::paint(QPainter* p) {
  const QRectF r = boundingRect();
  p->fillRect(r, QColor(HostDeck::deck));
  auto glow = [&](QPointF centre, qreal radius, qreal alpha) {
    QColor from(HostDeck::accent), to(HostDeck::accent);
    from.setAlphaF(alpha);
    // Only the alpha differs between the stops. Beyond the radius the gradient keeps this last
    // stop, so filling the whole rectangle leaves the rest of the deck unchanged.
    to.setAlphaF(0);
    QRadialGradient g(centre, radius);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p->fillRect(r, g);
  };
  glow(QPointF(r.width() * 0.85, 0), 260, 0.16);
  glow(QPointF(r.width() * 0.1, r.height()), 220, 0.10);
}

void WifiSymbol::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void WifiSymbol::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  const qreal w = width(), h = height();
  const QPointF base(w / 2, h - 1.5);
  p->setPen(Qt::NoPen);
  p->setBrush(color_);
  p->drawEllipse(base, 1.6, 1.6);
  QPen pen(color_, 1.8);
  pen.setCapStyle(Qt::RoundCap);
  p->setPen(pen);
  p->setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: these run
  // from 45 to 135 degrees, centred above the dot.
  for (qreal r : {h * 0.45, h * 0.82}) p->drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
}
