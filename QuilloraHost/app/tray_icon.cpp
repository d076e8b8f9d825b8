#include "app/tray_icon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPainter>
#include <QPixmap>

#include "app/host_symbol.h"

namespace TrayIcon {

namespace {

const QRectF kLetterBox(12.5, 0, 7.5, 16);

QFont letterFont() {
  QFont font;
  font.setPixelSize(10);  // the 9.5-point letter, rounded to whole pixels for a crisp glyph
  font.setWeight(QFont::Black);
  return font;
}

// Painter coordinates run top-down: the keyboard's 15 x 12 box, 1.5 up from the bottom, starts 2.5 from the
// top. The symbol is square, so it is drawn 15 wide and squeezed to 12 high.
void paintKeyboard(QPainter& p, const QColor& color) {
  p.save();
  p.translate(0, 2.5);
  p.scale(1.0, 12.0 / 15.0);
  HostSymbol::draw(p, QStringLiteral("keyboard"), color, 15);
  p.restore();
}

}  // namespace

QImage make(Ink ink, qreal dpr) {
  const QSize points(20, 16);
  QImage image(points * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  const QColor color = ink == Ink::light ? QColor(Qt::white) : QColor(Qt::black);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  paintKeyboard(p, color);
  // The letter sits over the keyboard's right edge; a clear outline keeps it legible where they cross.
  p.setFont(letterFont());
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  for (const QPointF d : {QPointF(-1, 0), QPointF(0, -1), QPointF(1, 0), QPointF(-1, -1)}) {
    p.drawText(kLetterBox.translated(d), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Q"));
  }
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setPen(color);
  p.drawText(kLetterBox, Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Q"));
  p.end();
  return image;
}

void paintAppIcon(QPainter& p, qreal side) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 64.0, side / 64.0);
  // A 64-unit tile with the freedesktop icon margin of 2 on each side.
  const QColor tile(0x1c, 0x24, 0x33);
  QLinearGradient ground(0, 2, 0, 62);
  ground.setColorAt(0, tile.lighter(135));
  ground.setColorAt(1, tile);
  p.setPen(Qt::NoPen);
  p.setBrush(ground);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
  // The 20 x 16 tray drawing, 2.4 times its size, centred.
  p.translate(32 - 10 * 2.4, 32 - 8 * 2.4);
  p.scale(2.4, 2.4);
  paintKeyboard(p, Qt::white);
  // The initial as a path (an SVG then needs no font); its outline in the tile's colour does what the
  // tray's cleared outline does, on a ground that is not transparent.
  const QFont font = letterFont();
  const QFontMetricsF metrics(font);
  QPainterPath letter;
  letter.addText(QPointF(kLetterBox.left(), kLetterBox.bottom() - metrics.descent()), font, QStringLiteral("Q"));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tile, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(letter);
  p.fillPath(letter, Qt::white);
  p.restore();
}

QImage appIcon(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  paintAppIcon(p, side);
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
