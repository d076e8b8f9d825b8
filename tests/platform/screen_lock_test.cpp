/*
 * Checks how a screen lock request is carried out: through logind's Session.Lock for the session
 * in XDG_SESSION_ID, else through org.freedesktop.ScreenSaver, with false reported when neither
 * works. Each test sets or clears that variable, starts the mock services it needs, runs one
 * request to its end, and then compares the calls the mocks recorded or the lines in the log.
 * Services and variable have to be in place before the request is made.
 */
#include "platform/screen_lock.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <optional>

#include "support/dbus_mock_suite.h"

namespace {

// The method names the mock object at path has seen called.
QStringList calledMethods(const QString& service, const QString& path) {
  const QDBusMessage r = dbusMockCall(service, path, QStringLiteral("GetCalls"), {});
  QStringList names;
  // An error reply or one without arguments gives an empty list, the same as a mock nobody called.
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return names;
  const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    quint64 when = 0;
    QString name;
    // A recorded call is a structure of time, name and arguments, and its fields can only be read
    // in that order.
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

// An empty result means no answer came within ten seconds, which the tests can tell from a false
// one. The loop processes Qt events while it waits, since a D-Bus reply is delivered through them.
std::optional<bool> lockAndWait() {
  std::optional<bool> result;
  platform::makeScreenLock()->lock([&](bool ok) { result = ok; });
  QElapsedTimer t;
  t.start();
  while (!result && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return result;
}

}  // namespace

class ScreenLockTest : public DbusMockSuite {
 protected:
  void SetUp() override {
    DbusMockSuite::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so it has to be
    // asked about here.
    if (HasFatalFailure()) return;
    oldSession_ = qgetenv("XDG_SESSION_ID");
  }
  void TearDown() override {
    DbusMockSuite::TearDown();
    qputenv("XDG_SESSION_ID", oldSession_);
  }
  void startScreenSaver() {
    ASSERT_TRUE(bus->startMock(
        QStringLiteral("org.freedesktop.ScreenSaver"),
        {QStringLiteral("--session"), QStringLiteral("org.freedesktop.ScreenSaver"),
         QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver")}));
    // The mock has no Lock method until this adds one; from then on calls to it are answered and
    // recorded for GetCalls.
    const QDBusMessage r =
        dbusMockCall(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                     QStringLiteral("AddMethod"), {QString(), QStringLiteral("Lock"), QString(), QString(), QString()});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }
  QStringList screenSaverCalls() {
    return calledMethods(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"));
  }

 private:
  QByteArray oldSession_;
};

TEST_F(ScreenLockTest, LocksOurLogindSession) {
  startLogind();
  startScreenSaver();
  qputenv("XDG_SESSION_ID", "c7");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(true));
  EXPECT_EQ(
      calledMethods(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/c7")),
      QStringList{QStringLiteral("Lock")});
  // The screen saver is running here, so an empty list means it was passed over.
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
  // Neither service is started in this test, so both ways fail, and the callback still has to
  // come, with false.
  qputenv("XDG_SESSION_ID", "c7");
  EXPECT_EQ(lockAndWait(), std::optional<bool>(false));
  EXPECT_TRUE(log().contains("screen lock: org.freedesktop.ScreenSaver.Lock failed")) << log().toStdString();
  EXPECT_TRUE(log().contains("screen lock failed: no lock method worked"));
}
