#include "window_set.h"

#include <QDateTime>

#include "app/about_window.h"
#include "app/activity_window.h"
#include "app/pairing_window.h"
#include "app/permission_wizard.h"
#include "app/welcome_window.h"

WindowSet::WindowSet(const QString& storeDir) : identity_(storeDir + QStringLiteral("/store")) {
  identity_.remember({QStringLiteral("dev-bars"), QStringLiteral("AAAA"), kPhone, QStringLiteral("ios"),
                      QDateTime::currentDateTimeUtc(), std::nullopt});
  state.setListening(true);
  state.setListenPort(50808);
  state.setClientName(kPhone);
  MenuViewModel::Hooks hooks;
  auto record = [this](const char* what) { return [this, what] { actions << QString::fromLatin1(what); }; };
  hooks.openPermissions = record("openPermissions");
  hooks.resetPermissions = record("resetPermissions");
  hooks.recheckPermissions = record("recheckPermissions");
  hooks.pair = record("pair");
  hooks.stopCast = record("stopCast");
  hooks.showActivity = record("showActivity");
  hooks.showAbout = record("showAbout");
  hooks.checkForUpdates = record("checkForUpdates");
  hooks.quit = record("quit");
  hooks.uninstall = record("uninstall");
  hooks.readStartsAtLogin = [] { return false; };
  hooks.setStartsAtLogin = [this](bool on) {
    actions << (on ? QStringLiteral("startAtLogin on") : QStringLiteral("startAtLogin off"));
    return true;
  };
  menu_ = std::make_unique<MenuViewModel>(state, identity_, paired_, std::move(hooks));
}

WindowSet::~WindowSet() {
  delete window_.data();
  shell_.reset();
}

const QStringList& WindowSet::names() {
  static const QStringList all = {"menu", "welcome", "pairing", "wizard-input", "wizard-screen", "wizard-summary",
                                  "wizard-restart", "about", "activity"};
  return all;
}

QQuickWindow* WindowSet::open(const QString& name) {
  auto wizard = [this](std::optional<int> page) {
    WizardServer server;
    server.state = &state;
    server.refreshAccessibility = [] {};
    server.refreshScreenRecording = [] {};
    server.refreshFreshGrants = [] {};
    server.requestAccessibility = [this] { actions << QStringLiteral("requestAccessibility"); };
    server.requestScreenRecording = [this] { actions << QStringLiteral("requestScreenRecording"); };
    server.relaunch = [this] { actions << QStringLiteral("relaunch"); };
    return PermissionWizard::makeView(server, page);
  };
  QQuickWindow* w = nullptr;
  if (name == QLatin1String("menu")) {
    shell_ = std::make_unique<TrayShell>(TrayShell::Actions{[] {}, [] {}, [] {}, [] {}}, *menu_);
    shell_->start(false);
    return shell_->menuWindow();
  } else if (name == QLatin1String("welcome")) {
    w = WelcomeWindow::make(state, [this] { actions << QStringLiteral("presentWizard"); });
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
  if (!w) return nullptr;
  window_ = w;
  w->show();
  return w;
}
