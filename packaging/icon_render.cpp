// Writes the application's hicolor icons from the drawing the tray icon uses, so the package's icons and
// the tray cannot drift apart. Run at build time, offscreen:
//   quillora-icon-render <icon root> <icon name>
// makes <icon root>/scalable/apps/<name>.svg and <icon root>/<N>x<N>/apps/<name>.png for each size.
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>
#include <cstdio>

#include "app/tray_icon.h"

namespace {
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <icon root> <icon name>\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]), name = QString::fromLocal8Bit(argv[2]);

  const QString svgDir = root + QStringLiteral("/scalable/apps");
  if (!QDir().mkpath(svgDir)) return 1;
  {
    QSvgGenerator svg;
    svg.setFileName(svgDir + '/' + name + QStringLiteral(".svg"));
    svg.setSize(QSize(64, 64));
    svg.setViewBox(QRect(0, 0, 64, 64));
    svg.setTitle(QStringLiteral("Quillora Host"));
    QPainter p;
    if (!p.begin(&svg)) return 1;
    TrayIcon::paintAppIcon(p, 64);
    p.end();
  }
  for (int side : kSizes) {
    const QString dir = root + QStringLiteral("/%1x%1/apps").arg(side);
    if (!QDir().mkpath(dir) || !TrayIcon::appIcon(side).save(dir + '/' + name + QStringLiteral(".png"))) {
      std::fprintf(stderr, "could not write the %d px icon\n", side);
      return 1;
    }
  }
  return 0;
}
