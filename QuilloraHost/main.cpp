// QuilloraHost: the tray application that lets a paired phone drive this computer.
#include <QGuiApplication>
#include <cstring>

#include "app/pairing_window.h"
#include "base/allocator.h"
#include "base/unix_signals.h"
#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "protocol/ql1_selftest.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // The permission probe answers in its exit status before anything else exists (no Qt object, no server).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tcc-probe") == 0) return platform::probeStatus();
  }

  // Without any display the host still serves the phone (clipboard, files, audio, vitals); Qt needs a
  // platform plugin either way.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  base::tuneAllocator();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Quillora Host"));
  QGuiApplication::setOrganizationName(QStringLiteral("Quillora"));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  base::installQuitOnSignals();

  HostLog::write(QStringLiteral("QuilloraHost starting (pid %1)").arg(QCoreApplication::applicationPid()));
  QL1SelfTest::run();  // only logs its verdict; the host runs the same either way

  Server server;
  // The server announces that a phone began pairing; the app opens the window on the minted code.
  PairingWindow::followPairing(server.state());

  const int rc = app.exec();
  HostLog::write(QStringLiteral("QuilloraHost exiting"));
  HostLog::flush();
  return rc;
}
