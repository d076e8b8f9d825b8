/*
 * Builds the host's windows for tests over one shared host state and records requested actions as
 * strings. The constructor fills the state and identity store and builds the menu's view model;
 * open() then picks a window by name and hands it that state. Menu, pairing, about and activity
 * windows return early, while welcome and wizard windows are kept in window_ for the destructor to
 * delete.
 */
#include "window_set.h"

#include "app/about_window.h"
#include "app/activity_window.h"
#include "app/pairing_window.h"
#include "app/permission_wizard.h"
#include "app/welcome_window.h"
#include "menu_setup.h"

WindowSet::WindowSet(const QString& storeDir) : identity_(storeDir + QStringLiteral("/store")) {
  identity_.remember(pairedPhone("dev-bars", kPhone.toUtf8().constData(), "ios"));
  state.setListening(true);
  state.setListenPort(50808);
  state.setClientName(kPhone);
  MenuViewModel::Hooks hooks = recordingHooks([this](const QString& what) { actions << what; });
  // Reads way when the hook is called, so a test may still change it after construction and before
  // open().
  hooks.grantWay = [this] { return way; };
  menu_ = std::make_unique<MenuViewModel>(state, identity_, paired_, std::move(hooks));
}

// The window and then the shell go first, while the state and view model they were built on still
// exist. Deleting is harmless if the window is already destroyed, since the QPointer is then null.
WindowSet::~WindowSet() {
  delete window_.data();
  shell_.reset();
}

const QStringList& WindowSet::names() {
  static const QStringList all = {"menu",           "welcome",        "pairing", "wizard-input", "wizard-screen",
                                  "wizard-summary", "wizard-restart", "about",   "activity"};
  return all;
}

QQuickWindow* WindowSet::open(const QString& name) {
  // An empty page leaves the choice to makeView; the callers below pass 0, 1 or 2.
  auto wizard = [this](std::optional<int> page) {
    WizardServer server;
    server.state = &state;
    server.refreshAccessibility = [] {};
    server.refreshScreenRecording = [] {};
    server.refreshFreshGrants = [] {};
    server.requestAccessibility = [this] { actions << QStringLiteral("requestAccessibility"); };
    server.requestScreenRecording = [this] { actions << QStringLiteral("requestScreenRecording"); };
    server.relaunch = [this] { actions << QStringLiteral("relaunch"); };
    server.grantWay = [this] { return way; };
    server.trayShown = [this] { return trayShown; };
    return PermissionWizard::makeView(server, page);
  };
  QQuickWindow* w = nullptr;
  if (name == QLatin1String("menu")) {
    shell_ = shellWithoutTray(*menu_);
    return shell_->menuWindow();
  } else if (name == QLatin1String("welcome")) {
    w = WelcomeWindow::make(
        state, [this] { actions << QStringLiteral("presentWizard"); }, nullptr, way);
  } else if (name == QLatin1String("pairing")) {
    PairingWindow::present();
    return PairingWindow::window();
  } else if (name == QLatin1String("wizard-input")) {
    w = wizard(0);
  } else if (name == QLatin1String("wizard-screen")) {
    w = wizard(1);
  } else if (name == QLatin1String("wizard-summary")) {
    w = wizard(2);
  } else if (name == QLatin1String("wizard-restart")) {
    // Granted in the desktop's settings, not yet in effect for this process.
    state.setAccessibilityGranted(true);
    state.setScreenGranted(true);
    w = wizard(0);
  } else if (name == QLatin1String("about")) {
    AboutWindow::show();
    return AboutWindow::window();
  } else if (name == QLatin1String("activity")) {
    ActivityWindow::show();
    return ActivityWindow::window();
  }
  // Reached with null for an unknown name or when no window was made.
  if (!w) return nullptr;
  window_ = w;
  w->show();
  return w;
}
