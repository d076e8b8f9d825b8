#pragma once
// A test suite whose tests talk to python3-dbusmock services on one private bus: the daemon starts once for the
// suite (the mocks a test starts are stopped after it), and each test's host log lives in a folder of its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include "protocol/host_log.h"
#include "support/dbus_test_bus.h"
#include "support/host_log_text.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

// A blocking call on the session bus (which the test bus stands in for).
inline QDBusMessage dbusCall(const QString& service, const QString& path, const QString& iface, const QString& method,
                             const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, method);
  m.setArguments(args);
  return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// A method of the generic mock interface of an object a mock serves (AddMethod, GetCalls, ...).
inline QDBusMessage dbusMockCall(const QString& service, const QString& path, const QString& method,
                                 const QVariantList& args = {}) {
  return dbusCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"), method, args);
}

class DbusMockSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new DbusTestBus();
    if (auto* created = makeCoreApplicationIfNone()) app = created;
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
    delete app;
    app = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(bus->ok());
    HostLog::setPathForTesting(dir.file("host.log"));
  }
  void TearDown() override {
    bus->stopMocks();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  QString log() { return hostLogText(dir.file("host.log")); }

  // logind's template with one session, "c7" of user 1000 on seat0.
  void startLogind() {
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    ASSERT_TRUE(bus->startMock(login1, {QStringLiteral("--template"), QStringLiteral("logind")}));
    const QDBusMessage r =
        dbusMockCall(login1, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("AddSession"),
                     {QStringLiteral("c7"), QStringLiteral("seat0"), 1000u, QStringLiteral("ann"), true});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }

  static inline DbusTestBus* bus = nullptr;
  static inline QCoreApplication* app = nullptr;
  TempDir dir;
};
