#include "app/permission_wizard.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include "app/dock_presence.h"
#include "app/host_windows.h"
#include "protocol/host_log.h"

PermissionWizard::~PermissionWizard() { delete window_.data(); }

PermissionWizardModel* PermissionWizard::model() const {
  return window_ ? window_->findChild<PermissionWizardModel*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void PermissionWizard::present() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    HostLog::write(QStringLiteral("permissions: no display for the permission wizard"));
    return;
  }
  if (QQuickWindow* w = window_) {
    // The page, the skips and the picture carry on; the task-bar presence is left as it is.
    w->show();
    w->raise();
    w->requestActivate();
    return;
  }
  auto* model = new PermissionWizardModel(server_, std::nullopt);
  // Not one of the windows that keep the host in the task bar.
  QQuickWindow* w = HostWindows::create(QStringLiteral("PermissionWizardWindow.qml"),
                                        {{QStringLiteral("wizard"), QVariant::fromValue<QObject*>(model)}},
                                        QStringLiteral("wizard"));
  if (!w) {
    delete model;
    return;
  }
  model->setParent(w);
  QObject::connect(model, &PermissionWizardModel::closeRequested, w, [this, w] {
    window_ = nullptr;
    w->close();
    w->deleteLater();
    DockPresence::recheck();
  });
  HostWindows::centre(w);
  window_ = w;
  DockPresence::bringForward(w);
  model->start();
}
