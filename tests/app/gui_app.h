#pragma once
// The offscreen application the window tests render with (a QApplication: the tray menu is a widget).
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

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
