#include "app/tray_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include "app/host_symbol.h"

namespace TrayIcon {

QImage make(Ink ink, qreal dpr) {
  const QSize points(20, 16);
  QImage image(points * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  const QColor color = ink == Ink::light ? QColor(Qt::white) : QColor(Qt::black);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Painter coordinates run top-down: the keyboard's 15 x 12 box, 1.5 up from the bottom, starts 2.5 from
  // the top. The symbol is square, so it is drawn 15 wide and squeezed to 12 high.
  p.save();
  p.translate(0, 2.5);
  p.scale(1.0, 12.0 / 15.0);
  HostSymbol::draw(p, QStringLiteral("keyboard"), color, 15);
  p.restore();
  // The letter sits over the keyboard's right edge; a clear outline keeps it legible where they cross.
  QFont font;
  font.setPixelSize(10);  // the 9.5-point letter, rounded to whole pixels for a crisp glyph
  font.setWeight(QFont::Black);
  const QRectF letterBox(12.5, 0, 7.5, 16);
  p.setFont(font);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  for (const QPointF d : {QPointF(-1, 0), QPointF(0, -1), QPointF(1, 0), QPointF(-1, -1)}) {
    p.drawText(letterBox.translated(d), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Q"));
  }
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setPen(color);
  p.drawText(letterBox, Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Q"));
  p.end();
  return image;
}

QIcon icon(Ink ink) {
  QIcon result;
  for (int side : iconSizes) {
    const qreal scale = side / 20.0;
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter p(&square);
    QImage art = make(ink, scale);
    art.setDevicePixelRatio(1.0);  // placed pixel for pixel: the drawing is already at this size
    p.drawImage(QPointF(0, (side - art.height()) / 2.0), art);
    p.end();
    result.addPixmap(QPixmap::fromImage(square));
  }
  return result;
}

Ink inkFor(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128 ? Ink::light : Ink::dark;
}

}  // namespace TrayIcon
