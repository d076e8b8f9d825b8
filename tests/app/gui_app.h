#pragma once
// The offscreen application the window tests render with (a QApplication: the tray menu is a widget).
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "app/dock_presence.h"
#include "protocol/host_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

inline QGuiApplication* guiApp() {
  if (!QCoreApplication::instance()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "test_app";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
  }
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

// The colour of the rendered image at a point of an item (item coordinates, in points).
inline QColor pixelAt(const QImage& image, const QQuickItem* item, QPointF at) {
  const QPointF p = item->mapToScene(at) * image.devicePixelRatio();
  return image.pixelColor(int(p.x()), int(p.y()));
}

template <typename T = QQuickItem>
T* child(QObject* root, const char* name) {
  return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// A window test on the offscreen application, the manual clock and a private host log. Afterwards no window
// of it is left open, no timer of it pending, nothing waiting for deletion, and the host out of the task
// bar, so the next test starts from the same place.
class GuiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guiApp());
    HostLog::setPathForTesting(dir.file("host.log"));
  }
  void TearDown() override {
    for (QWindow* w : QGuiApplication::topLevelWindows()) w->close();
    clock.clock.runPending();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DockPresence::setInTaskBar(false);
  }

  TempDir dir;
  base::ScopedManualClock clock;
};
