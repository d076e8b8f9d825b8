#pragma once
// Shared by the overlay tests: a GUI application for this process and small pixel helpers.
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPointF>
#include <cmath>
#include <vector>

#include "platform/displays.h"
#include "support/fake_desktop.h"

namespace overlay_test {

// The process's QGuiApplication, made on first use on `platform` (the offscreen one by default); null when
// the process already runs another kind of application.
inline QGuiApplication* guiApp(const char* platform = "offscreen") {
  if (!QCoreApplication::instance()) {
    qputenv("QT_QPA_PLATFORM", platform);
    static int argc = 1;
    static char arg0[] = "overlay_test";
    static char* argv[] = {arg0, nullptr};
    new QGuiApplication(argc, argv);
  }
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

// Unpremultiplied colour of one pixel.
inline QColor at(const QImage& img, double x, double y) {
  return img.pixelColor(int(std::floor(x)), int(std::floor(y)));
}

// A point at distance r from c in direction angle (radians).
inline QPointF polar(QPointF c, double r, double angle) {
  return QPointF(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
}

// Displays and pointer as a test sets them.
class FakeDisplays final : public platform::DisplaySource {
 public:
  std::vector<platform::Display> displays() override { return list; }
  std::optional<QPointF> pointer() override { return pointerAt; }

  std::vector<platform::Display> list;
  std::optional<QPointF> pointerAt;
};

}  // namespace overlay_test
