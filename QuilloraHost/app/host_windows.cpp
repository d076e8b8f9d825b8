#include "app/host_windows.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <memory>
#include <vector>

#include "app/dock_presence.h"
#include "app/host_look.h"
#include "app/host_symbol.h"
#include "app/render_choice.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "protocol/host_log.h"

namespace HostWindows {
namespace {

struct Registry {
  QQmlEngine* engine = nullptr;
  std::vector<QPointer<QQuickWindow>> windows;
  // Held so that the engine keeps their compiled files until the windows are made; children of the engine.
  std::vector<QPointer<QQmlComponent>> compiled;
  std::unique_ptr<base::SerialQueue> warmQueue;
  bool prepared = false;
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
    HostSymbol::registerWithQml();  // before any file is compiled, ahead of time or not
    r.engine = new QQmlEngine();
    // Windows first: their items still read the engine's objects while they go. Deleted as the event loop
    // ends, in the order asked, not here: Qt 6.8 emits aboutToQuit inside quit() itself, which may be running
    // in a window's own QML handler (its Quit button), and a window deleted under its handler aborts.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      Registry& q = registry();
      q.warmQueue.reset();  // lets a connect or font scan under way finish
      for (auto& w : q.windows)
        if (w) w->deleteLater();
      q.windows.clear();
      if (q.engine) q.engine->deleteLater();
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

const QStringList& windowFiles() {
  static const QStringList files = {QStringLiteral("MenuWindow.qml"),    QStringLiteral("PairingWindow.qml"),
                                    QStringLiteral("AboutWindow.qml"),   QStringLiteral("ActivityWindow.qml"),
                                    QStringLiteral("WelcomeWindow.qml"), QStringLiteral("PermissionWizardWindow.qml")};
  return files;
}

void prepare(const QStringList& files, std::function<void()> connectBus, std::function<void()> done) {
  Registry& r = registry();
  if (r.prepared) return;
  r.prepared = true;
  // The worker's steps and each file; `done` follows the last of them.
  auto left = std::make_shared<int>(int(files.size()) + 1);
  auto finished = [left, done = std::move(done)] {
    if (--*left == 0 && done) done();
  };
  r.warmQueue = std::make_unique<base::SerialQueue>("quillora.windows.warm");
  r.warmQueue->async([finished, connectBus = std::move(connectBus)] {
    if (connectBus) connectBus();
    // The font database is shared by every thread; its first use scans the installed fonts.
    QFontDatabase::families();
    // Qt's accessibility bridge is made on the main thread the first time a window asks for it; with the
    // bus up that is a short round trip.
    base::mainQueue().async([finished] {
      QAccessible::isActive();
      finished();
    });
  });
  // Each step yields to the event loop, so a phone's message or a click waits for one step at most.
  base::mainQueue().async([files, finished] {
    QQmlEngine& e = engine();
    for (const QString& file : files) {
      base::mainQueue().async([&e, file, finished] {
        auto* c = new QQmlComponent(&e, QUrl(QStringLiteral("qrc:/app/qml/") + file), QQmlComponent::Asynchronous, &e);
        registry().compiled.emplace_back(c);
        if (!c->isLoading()) return finished();
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(c, &QQmlComponent::statusChanged, c, [c, finished, once](QQmlComponent::Status) {
          if (c->isLoading()) return;
          QObject::disconnect(*once);
          finished();
        });
      });
    }
  });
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
