// QuilloraHost: the tray application that lets a paired phone drive this computer.
#include <QApplication>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <cstring>

#include "app/about_window.h"
#include "app/activity_window.h"
#include "app/host_alert.h"
#include "app/host_build.h"
#include "app/host_windows.h"
#include "app/launch_steps.h"
#include "app/login_item.h"
#include "app/menu_view_model.h"
#include "app/pairing_window.h"
#include "app/permission_wizard.h"
#include "app/single_instance.h"
#include "app/tray_shell.h"
#include "app/ui_snapshot.h"
#include "app/uninstaller.h"
#include "app/welcome_window.h"
#include "base/allocator.h"
#include "base/unix_signals.h"
#include "platform/desktop_session.h"
#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "protocol/ql1_selftest.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // The permission probe answers in its exit status before anything else exists (no Qt object, no server).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tcc-probe") == 0) return platform::probeStatus();
  }

  // On a Wayland session the host's windows stay X11 clients of the compositor's Xwayland.
  platform::chooseGuiPlatform();

  // Without any display the host still serves the phone (clipboard, files, audio, vitals); Qt needs a
  // platform plugin either way.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  // Pictures of the windows, drawn offscreen; the host itself never starts.
  const QString snapshotFolder = UISnapshot::folderFromArguments(argc, argv);
  if (!snapshotFolder.isEmpty()) UISnapshot::prepareProcess();

  base::tuneAllocator();
  QApplication app(argc, argv);  // the tray icon and its menu are Qt Widgets
  QApplication::setApplicationName(QStringLiteral("Quillora Host"));
  QApplication::setOrganizationName(QStringLiteral("Quillora"));
  QApplication::setQuitOnLastWindowClosed(false);
  if (!snapshotFolder.isEmpty()) {
    QTextStream err(stderr);
    UISnapshot::writeAll(snapshotFolder, err);
    return 0;
  }
  base::installQuitOnSignals();

  HostLog::write(QStringLiteral("QuilloraHost starting (pid %1)").arg(QCoreApplication::applicationPid()));
  // Only logged; the host runs the same either way. Off the main queue, so the phone listener and the
  // tray come up meanwhile.
  LaunchChecks checks({{QStringLiteral("QL1 self-test"), [path = QL1SelfTest::vectorsPath()] { QL1SelfTest::run(path); }},
                       {QStringLiteral("install signature"), [] { InstallSignature::check(); }}});
  checks.start({});

  // Before the server exists, so an older copy has let go of the phone port when it starts listening.
  SingleInstance instance;
  if (instance.endOtherCopies()) instance.listen([] { QCoreApplication::quit(); });

  Server server;
  // For the menu window's "Start at login" and "Uninstall…".
  ModalAlerts alerts;
  LoginItem loginItem(alerts);
  Uninstaller uninstaller(alerts, loginItem, Uninstaller::defaultPlaces(), [] { QCoreApplication::quit(); });
  // The server announces that a phone began pairing; the app opens the window on the minted code.
  PairingWindow::followPairing(server.state());

  // The one wizard: the launch check, the menu's permission actions and the welcome window present it.
  PermissionWizard wizard(WizardServer::of(server));
  const std::function<void()> presentWizard = [&wizard] { wizard.present(); };
  FirstAppearance firstAppearance({
      [&] { WelcomeWindow::show(server.state(), presentWizard); },
      presentWizard,
  });
  MenuViewModel::Hooks menuHooks;
  menuHooks.openPermissions = presentWizard;
  menuHooks.resetPermissions = [&] { server.permissions().resetPermissions(); };
  menuHooks.recheckPermissions = [&] {
    server.permissions().refreshAccessibility();
    server.permissions().refreshScreenRecording();
  };
  menuHooks.pair = [] { PairingWindow::present(); };
  menuHooks.stopCast = [&] { server.cast().session().stop(); };
  menuHooks.showActivity = [] { ActivityWindow::show(); };
  menuHooks.showAbout = [] { AboutWindow::show(); };
  menuHooks.checkForUpdates = [] { platform::openUrl(HostUpdate::downloadPage); };
  menuHooks.quit = [] { QCoreApplication::quit(); };
  menuHooks.uninstall = [&] { uninstaller.run(); };
  menuHooks.readStartsAtLogin = [&] { return loginItem.enabled(); };
  menuHooks.setStartsAtLogin = [&](bool on) { return loginItem.set(on); };
  MenuViewModel menu(server.state(), Identity::shared(), PairedDevices::shared(), std::move(menuHooks));
  TrayShell shell({[&] { menu.pair(); }, [&] { menu.showActivity(); }, [&] { menu.showAbout(); }, [&] { menu.quit(); }},
                  menu);
  QObject::connect(&shell, &TrayShell::appeared, [&] {
    QSettings settings;
    firstAppearance.run(settings, server.state().accessibilityTrusted());
  });
  // The phone listener is up; the first window (a phone's pairing, the menu's About) would otherwise make
  // the engine, compile its file and connect the session bus while the user waits.
  HostWindows::prepare(HostWindows::windowFiles());
  shell.start(QSystemTrayIcon::isSystemTrayAvailable());

  const int rc = app.exec();
  HostLog::write(QStringLiteral("QuilloraHost exiting"));
  HostLog::flush();
  return rc;
}
