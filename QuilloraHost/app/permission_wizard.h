#pragma once
// The one permission-wizard window ("Set up Quillora Host"). The tray's launch check, the menu's permission
// actions and the welcome window all call present(); the composition in main.cpp owns the one instance.
#include <QPointer>
#include <QQuickWindow>
#include <functional>

#include "app/permission_wizard_model.h"

class PermissionWizard {
 public:
  explicit PermissionWizard(WizardServer server) : server_(std::move(server)) {}
  ~PermissionWizard();

  // Main thread. An existing window (also one hidden by its title-bar close button) comes back as it was;
  // otherwise a new window opens on the first grant still missing, or on the summary. Its own "Close" and
  // "Done" end the window, so the next present() starts afresh.
  void present();
  QQuickWindow* window() const { return window_; }
  PermissionWizardModel* model() const;

  // The unshown, unstarted window at `startAt` (none: the wizard picks the page), for the snapshots; the
  // caller owns it.
  static QQuickWindow* makeView(WizardServer server, std::optional<int> startAt);
  static PermissionWizardModel* modelOf(QQuickWindow* window);
  // The window's height on a screen with `available` pixels of height: its full 712 where they fit with the
  // title bar, else what does (a page that does not fit then scrolls), never below kLowest.
  static constexpr int kFullHeight = 712, kLowest = 480, kTitleBarRoom = 48;
  static int fitHeight(int available);

 private:
  WizardServer server_;
  QPointer<QQuickWindow> window_;
};
