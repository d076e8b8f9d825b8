// QuilloraHost: the tray application that lets a paired phone drive this computer.
#include <QApplication>
#include <QSettings>
#include <QTextStream>
#include <cstring>
#include <memory>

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
#include "base/this_app.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "base/unix_signals.h"
#include "cast/sidecar/media_socket_path.h"
#include "platform/desktop.h"
#include "platform/permissions.h"
#include "platform/tray_watch.h"
#include "protocol/host_log.h"
#include "protocol/ql1_selftest.h"
#include "server/server.h"

namespace {

// Everything the running host is, made once this copy holds the one-per-user lock; torn down before the
// application object.
struct HostSession {
  Server server;
  // For the menu window's "Start at login" and "Uninstall…".
  ModalAlerts alerts;
  LoginItem loginItem{alerts};
  Uninstaller uninstaller{alerts, loginItem, Uninstaller::defaultPlaces(), [] { QCoreApplication::quit(); }};
  // The one wizard: the launch check, the menu's permission actions and the welcome window present it.
  PermissionWizard wizard{wizardServer()};
  std::function<void()> presentWizard = [this] { wizard.present(); };
  FirstAppearance firstAppearance{{
      [this] { WelcomeWindow::show(server.state(), presentWizard, &shell, server.desktop().grants().grantWay()); },
      presentWizard,
  }};
  MenuViewModel menu{server.state(), Identity::shared(), PairedDevices::shared(), menuHooks()};
  TrayShell shell{
      {[this] { menu.pair(); }, [this] { menu.showActivity(); }, [this] { menu.showAbout(); }, [this] { menu.quit(); }},
      menu};
  std::unique_ptr<platform::TrayWatch> trayWatch;

  explicit HostSession(platform::Desktop& desktop) : server(desktop) {
    // The server announces that a phone began pairing; the app opens the window on the minted code.
    PairingWindow::followPairing(server.state());
    QObject::connect(&shell, &TrayShell::appeared, [this] {
      QSettings settings;
      // A consent the desktop keeps starts the next phone session by itself: no step is left open then.
      firstAppearance.run(settings, server.state().accessibilityTrusted() || server.desktop().grants().grantsKept());
    });
    // The phone listener is up; the first window (a phone's pairing, the menu's About) would otherwise make
    // the engine, compile its file and connect the session bus while the user waits.
    HostWindows::prepare(HostWindows::windowFiles(), [&desktop] { desktop.connectSessionBus(); });
    // Our own watch, not Qt's check: Qt remembers its first answer about a StatusNotifier host for the life
    // of the process, so it must not be asked before a tray is known to be there.
    trayWatch = desktop.watchTray([this](bool available) { shell.setTrayAvailable(available); });
    shell.start(trayWatch->available());
  }

  WizardServer wizardServer() {
    WizardServer s = WizardServer::of(server);
    s.trayShown = [this] { return shell.trayShown(); };
    return s;
  }

  MenuViewModel::Hooks menuHooks() {
    MenuViewModel::Hooks hooks;
    hooks.openPermissions = presentWizard;
    hooks.resetPermissions = [this] { server.permissions().resetPermissions(); };
    hooks.recheckPermissions = [this] {
      server.permissions().refreshAccessibility();
      server.permissions().refreshScreenRecording();
    };
    hooks.pair = [] { PairingWindow::present(); };
    hooks.stopCast = [this] { server.cast().session().stop(); };
    hooks.showActivity = [] { ActivityWindow::show(); };
    hooks.showAbout = [] { AboutWindow::show(); };
    hooks.openUrl = [](const QString& url) { return platform::openUrl(url); };
    hooks.quit = [] { QCoreApplication::quit(); };
    hooks.uninstall = [this] { uninstaller.run(); };
    hooks.readStartsAtLogin = [this] { return loginItem.enabled(); };
    hooks.setStartsAtLogin = [this](bool on) { return loginItem.set(on); };
    hooks.grantWay = [this] { return server.desktop().grants().grantWay(); };
    return hooks;
  }
};

}  // namespace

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
  // A native Wayland window's app id: the desktop entry's name, so the desktop matches the two.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(base::kAppId));
  QApplication::setQuitOnLastWindowClosed(false);
  if (!snapshotFolder.isEmpty()) {
    QTextStream err(stderr);
    UISnapshot::writeAll(snapshotFolder, *platform::makeLinuxDesktop(), err);
    return 0;
  }
  base::installQuitOnSignals();

  HostLog::write(QStringLiteral("QuilloraHost starting (pid %1)").arg(QCoreApplication::applicationPid()));
  // Only logged; the host runs the same either way. Off the main queue, so the phone listener and the
  // tray come up meanwhile.
  LaunchChecks checks(
      {{QStringLiteral("QL1 self-test"), [path = QL1SelfTest::vectorsPath()] { QL1SelfTest::run(path); }},
       {QStringLiteral("install signature"), [] { InstallSignature::check(); }}});
  checks.start({});

  // What kind of desktop this is, decided once; every backend the host uses comes from it.
  const std::unique_ptr<platform::Desktop> desktop = platform::makeLinuxDesktop();

  // The older copy gets up to 4 s to let go of the lock and to end (the phone port goes only with it) before
  // the server exists and binds it; meanwhile the event loop runs, so the desktop never sees this copy hang. A
  // worker waits for it.
  SingleInstance instance;
  std::unique_ptr<HostSession> session;
  base::SerialQueue instanceQueue("quillora.instance");
  instanceQueue.async([&instance, &session, &desktop] {
    const bool locked = instance.endOtherCopies();
    // The only host of this user now: what an earlier one left behind mid-cast is nobody's.
    if (locked) media_socket::sweepStalePlaces();
    base::mainQueue().async([&instance, &session, &desktop, locked] {
      if (instance.waitCancelled()) return;
      if (locked) instance.listen([] { QCoreApplication::quit(); });
      session = std::make_unique<HostSession>(*desktop);
    });
  });

  const int rc = app.exec();
  // A quit during the wait for the older copy does not sit out the rest of it (instanceQueue joins below).
  instance.cancelWait();
  HostLog::write(QStringLiteral("QuilloraHost exiting"));
  HostLog::flush();
  return rc;
}
