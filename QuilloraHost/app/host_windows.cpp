#include "app/host_windows.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <vector>

#include "app/dock_presence.h"
#include "app/host_look.h"
#include "app/render_choice.h"
#include "protocol/host_log.h"

namespace HostWindows {
namespace {

struct Registry {
  QQmlEngine* engine = nullptr;
  std::vector<QPointer<QQuickWindow>> windows;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

QQmlEngine& engine() {
  Registry& r = registry();
  if (!r.engine) {
    RenderChoice::applyOnce();
    HostLook::registerWithQml();
    r.engine = new QQmlEngine();
    // Windows first: their items still read the engine's objects while they go.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      Registry& q = registry();
      for (auto& w : q.windows) delete w.data();
      q.windows.clear();
      delete q.engine;
      q.engine = nullptr;
    });
  }
  return *r.engine;
}

QQuickWindow* create(const QString& file, const QVariantMap& properties, const QString& id) {
  QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/app/qml/") + file));
  QObject* root = nullptr;
  if (component.isReady()) root = component.createWithInitialProperties(properties);  // a failed component crashes
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (!window) {
    HostLog::write(QStringLiteral("windows: %1 could not be made: %2").arg(file, component.errorString().trimmed()));
    delete root;
    return nullptr;
  }
  window->setObjectName(id);
  registry().windows.emplace_back(window);
  return window;
}

void bringForwardSingle(QPointer<QQuickWindow>& slot, const std::function<QQuickWindow*()>& make) {
  if (!slot) {
    slot = make();
    if (!slot) return;
    centre(slot);
  }
  DockPresence::bringForward(slot);
}

void centre(QQuickWindow* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
}

}  // namespace HostWindows
