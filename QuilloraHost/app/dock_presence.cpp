#include "app/dock_presence.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include "base/scheduler.h"

namespace DockPresence {
namespace {

bool present = false;

// Sees the close of every window of the app; the re-check runs afterwards, once the window is gone.
class CloseObserver : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched->isWindowType()) base::mainQueue().async([] { recheck(); });
    return false;
  }
};

void applyTo(QWindow* w) {
  // The menu window is a drop-down, never a task-bar window, whatever else is open.
  if (isOwnedID(w->objectName()) || w->objectName() == QLatin1String("menu")) return;
  const bool tool = w->flags().testFlag(Qt::Tool);
  if (tool == !present) return;
  // The type bits are shared (Tool includes Window): switch between the two types, keep the hints.
  w->setFlags((w->flags() & ~Qt::WindowType_Mask) | (present ? Qt::Window : Qt::Tool));
}

}  // namespace

const QStringList& ownedIDs() {
  static const QStringList ids{QStringLiteral("about"), QStringLiteral("activity"), QStringLiteral("welcome")};
  return ids;
}

bool isOwnedID(const QString& id) {
  for (const QString& m : ownedIDs()) {
    if (id == m || id.startsWith(m + QLatin1Char('-'))) return true;
  }
  return false;
}

bool hasOwnedWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible() || w->objectName().isEmpty()) continue;
    if (isOwnedID(w->objectName())) return true;
  }
  return false;
}

void startObservingIfNeeded() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  qApp->installEventFilter(new CloseObserver(qApp));
}

bool inTaskBar() { return present; }

void setInTaskBar(bool on) {
  present = on;
  for (QWindow* w : QGuiApplication::topLevelWindows()) applyTo(w);
}

void recheck() {
  if (!hasOwnedWindow()) setInTaskBar(false);
}

void bringForward(QWindow* window) {
  startObservingIfNeeded();
  if (!present) setInTaskBar(true);
  applyTo(window);
  window->show();
  window->raise();
  window->requestActivate();
}

}  // namespace DockPresence
