/*
 * Draws small named symbols as vectors, so they stay sharp at any size and take any colour. A
 * table maps each name to a function that draws on a 16-unit grid; draw looks the name up, scales
 * the painter to the wanted side and runs the function. As a QML item, HostSymbol repaints when
 * its name or colour changes and centres the square symbol in its bounds.
 */
#include "app/host_symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <functional>
#include <map>

namespace {

using Draw = std::function<void(QPainter&, qreal)>;

// Every symbol on a 16-unit grid, scaled to the item's side.
QPen stroke(const QColor& c, qreal w = 1.6) {
  QPen p(c, w);
  // Round caps reach half the pen width past the end points, so coordinates keep clear of the
  // grid's edge: a line ending at 14.5 with the 1.6 pen reaches 15.3.
  p.setCapStyle(Qt::RoundCap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}

void phoneBody(QPainter& p, bool rounded) {
  // Uses the pen and brush the caller has set; only the corner radius tells the two phone shapes
  // apart.
  p.drawRoundedRect(QRectF(4.5, 1, 7, 14), rounded ? 1.8 : 0.8, rounded ? 1.8 : 0.8);
}

void triangle(QPainter& p, const QColor& c) {
  QPainterPath t;
  t.moveTo(8, 1.5);
  t.lineTo(15, 14.5);
  t.lineTo(1, 14.5);
  t.closeSubpath();
  p.fillPath(t, c);
  // The exclamation mark is translucent black over the filled triangle, so it stands out without a
  // second colour parameter. The round cap turns the single point below into a dot 1.8 units wide.
  p.setPen(stroke(QColor(0, 0, 0, 200), 1.8));
  p.drawLine(QPointF(8, 6), QPointF(8, 10));
  p.drawPoint(QPointF(8, 12.4));
}

void lockBody(QPainter& p, const QColor& c, bool open, bool filled) {
  p.setPen(stroke(c));
  p.setBrush(filled ? QBrush(c) : Qt::NoBrush);
  p.drawRoundedRect(QRectF(3, 7, 10, 8), 1.5, 1.5);
  // The brush is meant for the body alone. Left set, it would also fill the area under the
  // shackle's curve.
  p.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  if (open) {
    shackle.moveTo(10.5, 7);
    shackle.lineTo(10.5, 4.5);
    // The arc starts at 180 degrees, the left end of its box at (10.5, 4.5), exactly where the
    // line stopped, and sweeps clockwise over the top. It ends at (15.5, 4.5) with no second leg,
    // which makes the lock look open.
    shackle.arcTo(QRectF(10.5, 1, 5, 7), 180, -180);
  } else {
    shackle.moveTo(5, 7);
    shackle.lineTo(5, 4.5);
    shackle.arcTo(QRectF(5, 1.5, 6, 6), 180, -180);
    // The arc ends at (11, 4.5), so this second leg brings the shackle back down to the body.
    shackle.lineTo(11, 7);
  }
  p.drawPath(shackle);
}

void seal(QPainter& p, const QColor& c) {
  QPainterPath star;
  const int points = 12;
  for (int i = 0; i < points * 2; ++i) {
    // Even steps lie on the outer radius and odd ones on the inner, 15 degrees apart, giving 12
    // teeth. With sine for x and minus cosine for y the path starts at the top and runs clockwise:
    // i = 0 is (8, 0.5) and i = 6 is (15.5, 8).
    const qreal r = (i % 2) ? 6.2 : 7.5;
    const qreal a = i * M_PI / points;
    const QPointF at(8 + r * std::sin(a), 8 - r * std::cos(a));
    if (i == 0) star.moveTo(at);
    else star.lineTo(at);
  }
  star.closeSubpath();
  p.fillPath(star, c);
  p.setPen(stroke(QColor(0, 0, 0, 210), 1.7));
  p.drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.4), QPointF(11.2, 5.8)}));
}

const std::map<QString, std::function<void(QPainter&, const QColor&)>>& symbols() {
  // Built on first use and kept. The keys are the names callers pass, matched exactly. Since draw
  // sets neither pen nor brush, an entry sets what it strokes or fills with, and outlines such as
  // "iphone" count on a painter that arrives without a brush.
  static const std::map<QString, std::function<void(QPainter&, const QColor&)>> table = {
      {QStringLiteral("hourglass"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c));
         p.drawLine(QPointF(3.5, 1.5), QPointF(12.5, 1.5));
         p.drawLine(QPointF(3.5, 14.5), QPointF(12.5, 14.5));
         // This diagonal and the next cross at (8, 8) and form the waist of the glass.
         p.drawPolyline(QPolygonF({QPointF(4.5, 1.5), QPointF(11.5, 14.5)}));
         p.drawPolyline(QPolygonF({QPointF(11.5, 1.5), QPointF(4.5, 14.5)}));
       }},
      {QStringLiteral("wifi"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.7));
         p.drawArc(QRectF(1, 3, 14, 14), 45 * 16, 90 * 16);
         p.drawArc(QRectF(4, 6.5, 8, 8), 45 * 16, 90 * 16);
         // The pen goes off so that the dot keeps its radius of 1.5 and gains no outline.
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(8, 13), 1.5, 1.5);
       }},
      {QStringLiteral("exclamationmark.triangle.fill"), [](QPainter& p, const QColor& c) { triangle(p, c); }},
      {QStringLiteral("iphone"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.4));
         phoneBody(p, true);
         p.drawLine(QPointF(7, 2.8), QPointF(9, 2.8));
       }},
      {QStringLiteral("iphone.slash"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.4));
         phoneBody(p, true);
         p.drawLine(QPointF(2, 1.5), QPointF(14, 14.5));
       }},
      {QStringLiteral("iphone.badge.play"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.4));
         // The body of phoneBody moved two units left, so that it ends at 9.5 and leaves room for
         // the play triangle from 10.5 on.
         p.drawRoundedRect(QRectF(2.5, 1, 7, 14), 1.8, 1.8);
         QPainterPath play;
         play.moveTo(10.5, 8);
         play.lineTo(15.5, 11);
         play.lineTo(10.5, 14);
         play.closeSubpath();
         p.fillPath(play, c);
       }},
      {QStringLiteral("candybarphone"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.4));
         phoneBody(p, false);
         p.drawRect(QRectF(6, 3, 4, 4));
         for (qreal y : {9.5, 12.0}) p.drawLine(QPointF(6, y), QPointF(10, y));
       }},
      {QStringLiteral("checkmark.seal.fill"), [](QPainter& p, const QColor& c) { seal(p, c); }},
      {QStringLiteral("checkmark"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 2.2));
         p.drawPolyline(QPolygonF({QPointF(2.5, 8.5), QPointF(6.5, 12.5), QPointF(13.5, 3.5)}));
       }},
      {QStringLiteral("circle.dashed"),
       [](QPainter& p, const QColor& c) {
         QPen pen = stroke(c, 1.5);
         // Dash lengths count in pen widths: 2.0 at a width of 1.5 is 3 units of dash and 3 of
         // gap. The round caps take 0.75 from each end of a gap, leaving 1.5 visible.
         pen.setDashPattern({2.0, 2.0});
         p.setPen(pen);
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
       }},
      {QStringLiteral("rectangle.dashed.badge.record"),
       [](QPainter& p, const QColor& c) {
         QPen pen = stroke(c, 1.3);
         pen.setDashPattern({2.0, 1.6});
         p.setPen(pen);
         p.drawRect(QRectF(1, 3, 11, 9));
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // Sits over the frame's lower right corner at (12, 12) and is drawn after it, so the dot
         // hides the dashes there.
         p.drawEllipse(QPointF(12.5, 12), 3, 3);
       }},
      {QStringLiteral("lock"), [](QPainter& p, const QColor& c) { lockBody(p, c, false, false); }},
      {QStringLiteral("lock.fill"), [](QPainter& p, const QColor& c) { lockBody(p, c, false, true); }},
      {QStringLiteral("lock.open"), [](QPainter& p, const QColor& c) { lockBody(p, c, true, false); }},
      {QStringLiteral("tv.fill"),
       [](QPainter& p, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawRoundedRect(QRectF(1, 2, 14, 10), 1.5, 1.5);
         p.setPen(stroke(c, 1.4));
         p.drawLine(QPointF(4.5, 14.5), QPointF(11.5, 14.5));
       }},
      {QStringLiteral("keyboard"),
       [](QPainter& p, const QColor& c) {
         // The board in outline with two rows of keys and a space bar.
         p.setPen(stroke(c, 1.3));
         p.drawRoundedRect(QRectF(0.8, 2.5, 14.4, 11), 2, 2);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // Five keys at a pitch of 2.3 run from 2.8 to 13.5, inside the board's 0.8 to 15.2.
         for (int i = 0; i < 5; ++i) p.drawRect(QRectF(2.8 + i * 2.3, 4.8, 1.5, 1.5));
         for (int i = 0; i < 5; ++i) p.drawRect(QRectF(2.8 + i * 2.3, 7.3, 1.5, 1.5));
         p.drawRoundedRect(QRectF(4.5, 10, 7, 1.6), 0.5, 0.5);
       }},
      {QStringLiteral("arrow.up.right"),
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.9));
         p.drawLine(QPointF(3, 13), QPointF(13, 3));
         p.drawPolyline(QPolygonF({QPointF(6, 3), QPointF(13, 3), QPointF(13, 10)}));
       }},
  };
  return table;
}

}  // namespace

HostSymbol::HostSymbol(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void HostSymbol::registerWithQml() {
  static bool done = false;
  if (done) return;
  done = true;
  // Joins the same QML module as the types from HostLook::registerWithQml but is registered apart
  // from them, so QML that uses both needs both calls.
  qmlRegisterType<HostSymbol>("Quillora.Look", 1, 0, "HostSymbol");
}

bool HostSymbol::knows(const QString& name) { return symbols().count(name) != 0; }

void HostSymbol::draw(QPainter& painter, const QString& name, const QColor& color, qreal side) {
  const auto it = symbols().find(name);
  // An unknown or empty name draws nothing and reports nothing; knows lets a caller check
  // beforehand.
  if (it == symbols().end()) return;
  // The entries change pen and brush, and the scale would carry over to later drawing, so the
  // caller's painter state is put back afterwards.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Pen widths scale along with the shapes: at a side of 32 one unit is 2 pixels and a 1.6 stroke
  // becomes 3.2.
  painter.scale(side / 16.0, side / 16.0);
  it->second(painter, color);
  painter.restore();
}

void HostSymbol::setName(const QString& n) {
  if (n == name_) return;
  name_ = n;
  emit changed();
  // The signal only informs bindings; without update the item would keep showing the old picture.
  update();
}

void HostSymbol::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit changed();
  update();
}

void HostSymbol::paint(QPainter* painter) {
  const qreal side = std::min(width(), height());
  // Centres the largest square that fits: a 24 by 16 item gets a side of 16 and an offset of (4,
  // 0). The shift comes before the scaling in draw, so it is in item units and not grid units.
  painter->translate((width() - side) / 2, (height() - side) / 2);
  draw(*painter, name_, color_, side);
}
