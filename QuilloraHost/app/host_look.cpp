#include "app/host_look.h"

#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QRadialGradient>
#include <QQmlEngine>

HostFlowBackground::HostFlowBackground(QQuickItem* parent) : QQuickPaintedItem(parent) { setOpaquePainting(true); }

void HostFlowBackground::paint(QPainter* p) {
  const QRectF r = boundingRect();
  p->fillRect(r, QColor(HostDeck::deck));
  auto glow = [&](QPointF centre, qreal radius, qreal alpha) {
    QColor from(HostDeck::accent), to(HostDeck::accent);
    from.setAlphaF(alpha);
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
  for (qreal r : {h * 0.45, h * 0.82}) p->drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
}

namespace HostLook {
void registerWithQml() {
  static bool done = false;
  if (done) return;
  done = true;
  static HostDeckColors* colors = new HostDeckColors();  // lives until exit, shared by every engine
  qmlRegisterSingletonInstance("Quillora.Look", 1, 0, "HostDeck", colors);
  qmlRegisterType<HostFlowBackground>("Quillora.Look", 1, 0, "HostFlowBackground");
  qmlRegisterType<WifiSymbol>("Quillora.Look", 1, 0, "WifiSymbol");
}
}  // namespace HostLook

namespace TrayIcon {

QImage make(Ink ink, qreal dpr) {
  const QSize points(20, 16);
  QImage image(points * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  const QColor color = ink == Ink::light ? QColor(Qt::white) : QColor(Qt::black);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The icon theme's keyboard stands in for a system symbol; it is recoloured to the ink, as a template
  // image would be. Painter coordinates run top-down, so the symbol's rectangle (y 1.5 up from the bottom,
  // 12 high) starts 2.5 points from the top.
  const QIcon keyboard = QIcon::fromTheme(QStringLiteral("input-keyboard"));
  if (!keyboard.isNull()) {
    QImage symbol = keyboard.pixmap(QSize(15, 12), dpr).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tint(&symbol);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(symbol.rect(), color);
    tint.end();
    p.drawImage(QRectF(0, 2.5, 15, 12), symbol);
  }
  QFont font;
  font.setPixelSize(10);  // the 9.5-point letter, rounded to whole pixels for a crisp glyph
  font.setWeight(QFont::Black);
  p.setFont(font);
  p.setPen(color);
  p.drawText(QRectF(12.5, 0, 7.5, 16), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Q"));
  p.end();
  return image;
}

Ink inkFor(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128 ? Ink::light : Ink::dark;
}

}  // namespace TrayIcon
