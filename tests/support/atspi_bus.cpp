#include "atspi_bus.h"

#include <QElapsedTimer>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>

namespace {

// The launcher owns org.a11y.Bus once its bus is up; before that the call fails.
bool answers(const QProcessEnvironment& env) {
  QProcess ask;
  ask.setProcessEnvironment(env);
  ask.start(QStringLiteral("dbus-send"),
            {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
  return ask.waitForFinished(5000) && ask.exitStatus() == QProcess::NormalExit && ask.exitCode() == 0;
}

}  // namespace

AtspiBus::AtspiBus(const QProcessEnvironment& env) {
  launcher_.setProcessEnvironment(env);
  launcher_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });  // not outliving a crashed test
  launcher_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
  if (!launcher_.waitForStarted()) return;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000 && launcher_.state() == QProcess::Running) {
    if (answers(env)) {
      ready_ = true;
      return;
    }
    QThread::msleep(50);  // another process starting; no timer of the code under test is involved
  }
}

AtspiBus::~AtspiBus() {
  if (launcher_.state() == QProcess::NotRunning) return;
  launcher_.terminate();
  if (!launcher_.waitForFinished(3000)) {
    launcher_.kill();
    launcher_.waitForFinished();
  }
}

AtspiDesktop::AtspiDesktop(const QString& screen) : x_(screen) {}

QProcessEnvironment AtspiDesktop::appEnvironment() {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  return env;
}
