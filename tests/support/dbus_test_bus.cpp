#include "support/dbus_test_bus.h"

#include <QElapsedTimer>
#include <QThread>

namespace {
// The system interpreter: it is the one with python3-dbusmock installed.
const QString kPython = QStringLiteral("/usr/bin/python3");

bool nameOwned(const QString& address, const QString& name) {
  QProcess q;
  q.start(QStringLiteral("dbus-send"), {QStringLiteral("--bus=") + address, QStringLiteral("--print-reply"),
                                        QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
  q.waitForFinished(5000);
  return q.readAllStandardOutput().contains("boolean true");
}
}  // namespace

DbusTestBus::DbusTestBus() {
  oldSession_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  oldSystem_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted(5000)) return;
  QElapsedTimer t;
  t.start();
  QByteArray line;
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
  p->start(kPython, QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + args);
  if (!p->waitForStarted(5000)) return false;
  QElapsedTimer t;
  t.start();
  bool owned = false;
  while (!(owned = nameOwned(address_, busName)) && t.elapsed() < 10000 && p->state() == QProcess::Running)
    QThread::msleep(50);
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
