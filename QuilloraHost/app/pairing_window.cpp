#include "app/pairing_window.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include "app/dock_presence.h"
#include "app/host_windows.h"
#include "app/pairing_cover.h"
#include "app/pairing_view_model.h"
#include "capture/privacy_mask.h"
#include "protocol/host_log.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"

namespace PairingWindow {
namespace {

QQuickWindow*& theWindow() {
  static QQuickWindow* w = nullptr;
  return w;
}

QQuickWindow* make() {
  QQuickWindow* w = makeView();
  if (!w) return nullptr;
  auto* model = w->findChild<PairingViewModel*>(QString(), Qt::FindDirectChildrenOnly);
  QObject::connect(model, &PairingViewModel::closeRequested, w, [w] {
    w->close();
    DockPresence::recheck();
  });
  QObject::connect(w, &QWindow::visibleChanged, model, [model](bool visible) { model->setTicking(visible); });
  QObject::connect(w, &QObject::destroyed, [] { theWindow() = nullptr; });
  HostWindows::centre(w);
  new PairingCover(w, PairingCode::shared(), capture::PrivacyMask::shared());
  theWindow() = w;
  return w;
}

// The captures cover the window before it can show its code.
void coverBeforeShowing(QQuickWindow* w) {
  if (auto* cover = w->findChild<PairingCover*>(QString(), Qt::FindDirectChildrenOnly)) cover->aboutToShow();
}

}  // namespace

QQuickWindow* makeView() {
  // The model lives with the window (its child), so the window's items never outlive it.
  auto* model = new PairingViewModel(PairingCode::shared());
  QQuickWindow* w = HostWindows::create(QStringLiteral("PairingWindow.qml"),
                                        {{QStringLiteral("pairing"), QVariant::fromValue<QObject*>(model)}},
                                        QStringLiteral("pairing"));
  if (w) model->setParent(w);
  else delete model;
  return w;
}

void present() {
  if (!PairingCode::box().live()) PairingCode::shared().show();
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Never the code itself: the log is readable by anything the user runs.
    HostLog::write(QStringLiteral("pairing window: a pairing code is ready for the phone"));
    return;
  }
  if (QQuickWindow* w = theWindow()) {
    // An existing window is only brought forward; its task-bar presence is left as it is.
    coverBeforeShowing(w);
    w->show();
    w->raise();
    w->requestActivate();
    return;
  }
  if (QQuickWindow* w = make()) {
    coverBeforeShowing(w);
    DockPresence::bringForward(w);
  }
}

void followPairing(HostState& state) {
  QObject::connect(&state, &HostState::pairingBegan, &state, [] { present(); });
}

QQuickWindow* window() { return theWindow(); }

}  // namespace PairingWindow
