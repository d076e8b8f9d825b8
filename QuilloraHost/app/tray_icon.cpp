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

namespace {

const QColor kTile(0x1c, 0x24, 0x33);

// The tile's ground, lighter at the top, for a square of `side` units.
QLinearGradient tileGround(qreal side) {
  QLinearGradient ground(0, side * 2 / 64, 0, side * 62 / 64);
  ground.setColorAt(0, kTile.lighter(135));
  ground.setColorAt(1, kTile);
  return ground;
}

// At 16 to 24 pixels the drawing's lines are thinner than a pixel and fall between pixels, so they blur to grey.
// The sizes menus and panels ask for there get the same mark laid out on whole pixels: one-pixel lines, fewer
// and larger keys, and the initial as a one-pixel outline with its tail, clear of the keyboard by a pixel.
struct PixelMark {
  int side;
  QRect board;  // the keyboard's outline; its corner pixels are left out, which reads as rounded
  QPoint firstKey;
  int keyWidth, keysPerRow, rows;  // keys one pixel high, one pixel apart across, rows two pixels apart
  QRect spaceBar;
  QRect bowl;      // the initial's outline, corners left out
  int tailInside;  // the tail's pixels inside the bowl; it runs on diagonally through the bottom and out
};

constexpr PixelMark kPixelMarks[] = {
    {16, {2, 4, 11, 7}, {4, 6}, 1, 4, 1, {4, 8, 5, 1}, {9, 9, 5, 5}, 1},
    {22, {2, 6, 15, 9}, {4, 8}, 2, 4, 2, {7, 12, 5, 1}, {14, 12, 6, 7}, 2},
    {24, {3, 7, 15, 9}, {5, 9}, 2, 4, 2, {8, 13, 5, 1}, {15, 13, 6, 7}, 2},
};

const PixelMark* pixelMark(qreal side) {
  for (const PixelMark& m : kPixelMarks) {
    if (side == m.side) return &m;
  }
  return nullptr;
}

// A one-pixel outline of `r` without its four corner pixels.
void outline(QPainter& p, const QRect& r, const QBrush& ink) {
  p.fillRect(QRect(r.left() + 1, r.top(), r.width() - 2, 1), ink);
  p.fillRect(QRect(r.left() + 1, r.bottom(), r.width() - 2, 1), ink);
  p.fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2), ink);
  p.fillRect(QRect(r.right(), r.top() + 1, 1, r.height() - 2), ink);
}

void paintPixelMark(QPainter& p, const PixelMark& m) {
  const QBrush ink(Qt::white);
  outline(p, m.board, ink);
  for (int row = 0; row < m.rows; ++row) {
    for (int i = 0; i < m.keysPerRow; ++i) {
      p.fillRect(QRect(m.firstKey + QPoint(i * (m.keyWidth + 1), row * 2), QSize(m.keyWidth, 1)), ink);
    }
  }
  p.fillRect(m.spaceBar, ink);
  // The initial's clearance, a pixel round its outline, in the tile's own ground so no seam shows.
  const QBrush ground(tileGround(m.side));
  const QRect& b = m.bowl;
  for (const QRect& clear : {b.adjusted(-1, 0, 1, 0), b.adjusted(0, -1, 0, 1)}) p.fillRect(clear & m.board, ground);
  outline(p, b, ink);
  for (int i = 1; i <= m.tailInside; ++i) p.fillRect(QRect(b.right() - 1 - i, b.bottom() - i, 1, 1), ink);
  p.fillRect(QRect(b.right(), b.bottom() + 1, 1, 1), ink);
}

}  // namespace

void paintAppIcon(QPainter& p, qreal side) {
  const PixelMark* fitted = pixelMark(side);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 64.0, side / 64.0);
  // A 64-unit tile with the freedesktop icon margin of 2 on each side.
  p.setPen(Qt::NoPen);
  p.setBrush(tileGround(64));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
  if (fitted) {
    p.restore();
    paintPixelMark(p, *fitted);
    return;
  }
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
  p.setPen(QPen(kTile, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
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
