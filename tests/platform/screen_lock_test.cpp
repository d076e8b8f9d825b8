#include "platform/screen_lock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <optional>

#include "protocol/host_log.h"
#include "support/dbus_test_bus.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

namespace {

const QString kMockIface = QStringLiteral("org.freedesktop.DBus.Mock");

QDBusMessage callMock(const QString& service, const QString& path, const QString& method, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, path, kMockIface, method);
  m.setArguments(args);
  return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// The method names the mock object at path has seen called.
QStringList calledMethods(const QString& service, const QString& path) {
  const QDBusMessage r = callMock(service, path, QStringLiteral("GetCalls"), {});
  QStringList names;
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return names;
  const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    quint64 when = 0;
    QString name;
    arg.beginStructure();
    arg >> when >> name;
    QVariant params;
    arg >> params;  // av, unused
    arg.endStructure();
    names << name;
  }
  arg.endArray();
  return names;
}

std::optional<bool> lockAndWait() {
  std::optional<bool> result;
  ScreenLock::lock([&](bool ok) { result = ok; });
  QElapsedTimer t;
  t.start();
  while (!result && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return result;
}

}  // namespace

class ScreenLockTest : public ::testing::Test {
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
    oldSession_ = qgetenv("XDG_SESSION_ID");
  }
  void TearDown() override {
    bus->stopMocks();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
    qputenv("XDG_SESSION_ID", oldSession_);
  }
  QString log() { return hostLogText(dir.file("host.log")); }
  void startLogind() {
    ASSERT_TRUE(bus->startMock(QStringLiteral("org.freedesktop.login1"), {QStringLiteral("--template"), QStringLiteral("logind")}));
    const QDBusMessage r = callMock(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                    QStringLiteral("AddSession"),
                                    {QStringLiteral("c7"), QStringLiteral("seat0"), 1000u, QStringLiteral("ann"), true});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }
  void startScreenSaver() {
    ASSERT_TRUE(bus->startMock(QStringLiteral("org.freedesktop.ScreenSaver"),
                               {QStringLiteral("--session"), QStringLiteral("org.freedesktop.ScreenSaver"),
                                QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver")}));
    const QDBusMessage r = callMock(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                                    QStringLiteral("AddMethod"),
                                    {QString(), QStringLiteral("Lock"), QString(), QString(), QString()});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }
  QStringList screenSaverCalls() {
    return calledMethods(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"));
  }

  static inline DbusTestBus* bus = nullptr;
  static inline QCoreApplication* app = nullptr;
  TempDir dir;

 private:
  QByteArray oldSession_;
};

TEST_F(ScreenLockTest, LocksOurLogindSession) {
  startLogind();
  startScreenSaver();
  qputenv("XDG_SESSION_ID", "c7");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(true));
  EXPECT_EQ(calledMethods(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/c7")),
            QStringList{QStringLiteral("Lock")});
  EXPECT_TRUE(screenSaverCalls().isEmpty());
  EXPECT_FALSE(log().contains("screen lock"));
}

TEST_F(ScreenLockTest, FailedSessionLockFallsBackToTheScreenSaver) {
  startLogind();
  startScreenSaver();
  // logind names a session object that does not exist, so Session.Lock fails.
  qputenv("XDG_SESSION_ID", "gone");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(true));
  EXPECT_EQ(screenSaverCalls(), QStringList{QStringLiteral("Lock")});
  EXPECT_TRUE(log().contains("screen lock: logind Session.Lock failed")) << log().toStdString();
}

TEST_F(ScreenLockTest, WithoutLogindSessionTheScreenSaverLocks) {
  startLogind();  // the template has no GetSessionByPID, like a logind that does not know this process
  startScreenSaver();
  qunsetenv("XDG_SESSION_ID");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(true));
  EXPECT_EQ(screenSaverCalls(), QStringList{QStringLiteral("Lock")});
  EXPECT_TRUE(log().contains("screen lock: logind has no session for this process")) << log().toStdString();
}

TEST_F(ScreenLockTest, NoWorkingMethodIsReportedAsFailure) {
  qputenv("XDG_SESSION_ID", "c7");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(false));
  EXPECT_TRUE(log().contains("screen lock: org.freedesktop.ScreenSaver.Lock failed")) << log().toStdString();
  EXPECT_TRUE(log().contains("screen lock failed: no lock method worked"));
}
