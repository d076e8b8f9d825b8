/*
 * Runs the bus daemon and the mock services as child processes and points this process's two bus
 * variables at the daemon. The constructor changes the environment only once the daemon has
 * printed its address; on failure the address stays empty and the variables keep their values.
 * Mocks are started after that and stopped before the daemon, and the saved addresses are put back
 * last.
 */
#include "support/dbus_test_bus.h"

#include <signal.h>
#include <sys/prctl.h>

#include <QElapsedTimer>

#include "support/wait_for.h"

namespace {
// The system interpreter: it is the one with python3-dbusmock installed.
const QString kPython = QStringLiteral("/usr/bin/python3");

// Asks through a separate dbus-send, so this process opens no bus connection of its own. A call
// that fails or times out prints no "boolean true" and counts as not owned.
bool nameOwned(const QString& address, const QString& name) {
  QProcess q;
  q.start(QStringLiteral("dbus-send"),
          {QStringLiteral("--bus=") + address, QStringLiteral("--print-reply"),
           QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
           QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
  q.waitForFinished(5000);
  return q.readAllStandardOutput().contains("boolean true");
}
}  // namespace

DbusTestBus::DbusTestBus(const QString& listen) {
  oldSession_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  oldSystem_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A session bus that activates nothing: what it started would outlive it.
  QStringList args{QStringLiteral("--config-file=" QUILLORA_SOURCE_DIR "/tests/support/session_bus.conf"),
                   QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")};
  if (!listen.isEmpty()) args << QStringLiteral("--address=") + listen;
  // Linux sends this signal when the thread that started the child ends, so that thread has to
  // live as long as the bus is needed.
  daemon_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  daemon_.start(QStringLiteral("dbus-daemon"), args);
  if (!daemon_.waitForStarted(5000)) return;
  QElapsedTimer t;
  t.start();
  QByteArray line;
  // The address may arrive in pieces, so output is gathered up to the newline, for about 5 s at
  // most.
  while (!line.contains('\n') && t.elapsed() < 5000) {
    daemon_.waitForReadyRead(100);
    line += daemon_.readAllStandardOutput();
  }
  address_ = QString::fromUtf8(line.trimmed());
  if (address_.isEmpty()) return;
  qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
}

DbusTestBus::~DbusTestBus() {
  stopMocks();
  daemon_.kill();
  daemon_.waitForFinished(5000);
  qputenv("DBUS_SESSION_BUS_ADDRESS", oldSession_);
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", oldSystem_);
}

bool DbusTestBus::startMock(const QString& busName, const QStringList& args) {
  auto p = std::make_unique<QProcess>();
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // It writes to the test's own output: it must not outlive a test that crashes (CTest would wait for it).
  p->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  p->start(kPython, QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + args);
  if (!p->waitForStarted(5000)) return false;
  // The wait also ends when the mock exits, so one that dies after 1 s does not use up the 10 s;
  // the second state check then makes the result false.
  const bool owned = waitFor([&] { return nameOwned(address_, busName) || p->state() != QProcess::Running; },
                             {std::chrono::seconds(10), WaitBetween::Sleep, std::chrono::milliseconds(50)}) &&
                     p->state() == QProcess::Running;
  // Kept even when the name never appeared, so that stopMocks() still ends the process.
  mocks_.push_back(std::move(p));
  return owned;
}

void DbusTestBus::stopMocks() {
  for (auto& m : mocks_) {
    m->kill();
    m->waitForFinished(5000);
  }
  mocks_.clear();
}
