#include "app/pairing_window.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSGRendererInterface>

#include "app/host_look.h"
#include "app/pairing_view_model.h"
#include "protocol/host_log.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"

namespace PairingWindow {
namespace {

struct Parts {
  QQmlEngine* engine = nullptr;
  PairingViewModel* model = nullptr;
  QQuickWindow* window = nullptr;
};

Parts& parts() {
  static Parts p;
  return p;
}

QQuickWindow* make() {
  Parts& p = parts();
  // Without a display (the offscreen platform) there is no GPU context to be had; draw in software.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  HostLook::registerWithQml();
  p.engine = new QQmlEngine();
  p.model = new PairingViewModel(PairingCode::shared());
  QQmlComponent component(p.engine, QUrl(QStringLiteral("qrc:/app/qml/PairingWindow.qml")));
  QObject* root = nullptr;
  if (component.isReady()) {  // creating from a component that failed to load crashes
    root = component.createWithInitialProperties({{QStringLiteral("pairing"), QVariant::fromValue<QObject*>(p.model)}});
  }
  p.window = qobject_cast<QQuickWindow*>(root);
  if (!p.window) {
    HostLog::write(QStringLiteral("pairing window: could not be made: ") + component.errorString().trimmed());
    delete root;
    delete p.model;
    delete p.engine;
    p = Parts{};
    return nullptr;
  }
  QObject::connect(p.model, &PairingViewModel::closeRequested, p.window, &QWindow::close);
  QObject::connect(p.window, &QWindow::visibleChanged, p.model, [](bool visible) { parts().model->setTicking(visible); });
  // Torn down before the application, window first: its items still read the model and the engine.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
    Parts& q = parts();
    delete q.window;
    delete q.model;
    delete q.engine;
    q = Parts{};
  });
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    p.window->setPosition(area.center() - QPoint(p.window->width() / 2, p.window->height() / 2));
  }
  return p.window;
}

}  // namespace

void present() {
  if (!PairingCode::box().live()) PairingCode::shared().show();
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Never the code itself: the log is readable by anything the user runs.
    HostLog::write(QStringLiteral("pairing window: a pairing code is ready for the phone"));
    return;
  }
  QQuickWindow* w = parts().window ? parts().window : make();
  if (!w) return;
  w->show();
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;  // nothing to bring forward
  w->raise();
  w->requestActivate();
}

void followPairing(HostState& state) { QObject::connect(&state, &HostState::pairingBegan, &state, [] { present(); }); }

QQuickWindow* window() { return parts().window; }

}  // namespace PairingWindow
