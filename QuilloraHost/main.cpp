// QuilloraHost: the tray application that lets a paired phone drive this computer.
#include <QGuiApplication>
#include <cstring>

#include "base/unix_signals.h"
#include "protocol/host_log.h"
#include "protocol/ql1_selftest.h"

int main(int argc, char** argv) {
  // Without any display the host still serves the phone (clipboard, files, audio, vitals); Qt needs a
  // platform plugin either way.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Quillora Host"));
  QGuiApplication::setOrganizationName(QStringLiteral("Quillora"));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  base::installQuitOnSignals();

  HostLog::write(QStringLiteral("QuilloraHost starting (pid %1)").arg(QCoreApplication::applicationPid()));
  QL1SelfTest::run();  // only logs its verdict; the host runs the same either way

  const int rc = app.exec();
  HostLog::write(QStringLiteral("QuilloraHost exiting"));
  HostLog::flush();
  return rc;
}
