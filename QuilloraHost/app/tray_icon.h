#pragma once
// The tray image: a keyboard with the product's initial at its bottom right, both drawn here (an icon theme
// may have no keyboard, and a tray that draws a missing icon shows only the letter). Linux trays do not
// tint a template image for their panel, so the image comes in a light and a dark variant and the caller
// picks.
#include <QIcon>
#include <QImage>
#include <QPalette>

class QPainter;

namespace TrayIcon {
enum class Ink { light, dark };
// A 20 x 16 point image at the given device-pixel ratio, drawn in `ink` on a transparent ground.
QImage make(Ink ink, qreal devicePixelRatio = 1.0);
// The sizes a tray picks from: panels ask for 16 to 48 pixels and scale whatever they get otherwise.
inline constexpr int iconSizes[] = {16, 22, 24, 32, 48};
// The image as square pixmaps of each of iconSizes, centred.
QIcon icon(Ink ink);
// Light ink on a dark panel, dark ink on a light one; the panel is taken to be the palette's window colour.
Ink inkFor(const QPalette& palette);
// The application's icon (launchers, the package's hicolor icons): the tray drawing in light ink on a
// rounded dark tile, in the square `side` x `side` at the painter's origin. Vector only, with the initial as
// an outline path, so it can be written as SVG as well as rendered at any pixel size. At 16, 22 and 24 the
// mark is laid out on whole units, taken to be pixels, so that its lines stay crisp at those sizes.
void paintAppIcon(QPainter& painter, qreal side);
// The application's icon as a square image of `side` pixels.
QImage appIcon(int side);
}  // namespace TrayIcon
