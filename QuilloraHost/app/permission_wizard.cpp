#include "app/permission_wizard.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <algorithm>

#include "app/dock_presence.h"
#include "app/host_windows.h"
#include "protocol/host_log.h"

PermissionWizard::~PermissionWizard() { delete window_.data(); }

PermissionWizardModel* PermissionWizard::modelOf(QQuickWindow* window) {
  return window ? window->findChild<PermissionWizardModel*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

PermissionWizardModel* PermissionWizard::model() const { return modelOf(window_); }

QQuickWindow* PermissionWizard::makeView(WizardServer server, std::optional<int> startAt) {
  auto* model = new PermissionWizardModel(std::move(server), startAt);
  // Not one of the windows that keep the host in the task bar.
  QQuickWindow* w =
      HostWindows::create(QStringLiteral("PermissionWizardWindow.qml"),
                          {{QStringLiteral("wizard"), QVariant::fromValue<QObject*>(model)}}, QStringLiteral("wizard"));
  if (!w) {
    delete model;
    return nullptr;
  }
  model->setParent(w);
  return w;
}

int PermissionWizard::fitHeight(int available) { return std::clamp(available - kTitleBarRoom, kLowest, kFullHeight); }

void PermissionWizard::present() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    HostLog::write(QStringLiteral("permissions: no display for the permission wizard"));
    return;
  }
  if (QQuickWindow* w = window_) {
    // The page and the skips carry on; the watch and the picture resume; the task-bar presence is left as
    // it is.
    w->show();
    w->raise();
    w->requestActivate();
    if (PermissionWizardModel* model = modelOf(w)) model->start();
    return;
  }
  QQuickWindow* w = makeView(server_, std::nullopt);
  if (!w) return;
  PermissionWizardModel* model = modelOf(w);
  QObject::connect(model, &PermissionWizardModel::closeRequested, w, [this, w] {
    window_ = nullptr;
    w->close();
    w->deleteLater();
    DockPresence::recheck();
  });
  // However the window goes (its title bar's close button only hides it), nothing of it keeps running.
  QObject::connect(w, &QWindow::visibleChanged, model, [model](bool visible) {
    if (!visible) model->stop();
  });
  if (QScreen* screen = QGuiApplication::primaryScreen())
    w->setProperty("fitHeight", fitHeight(screen->availableGeometry().height()));
  HostWindows::centre(w);
  window_ = w;
  DockPresence::bringForward(w);
  model->start();
}
