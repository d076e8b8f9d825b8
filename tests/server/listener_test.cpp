// The server's listener against real sockets: a held port is retried every 0.5 s, six times, before the
// host falls back to a port the system chooses.
#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "server/server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test_server";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

class NoGrants : public platform::Permissions {
 public:
  bool isTrusted() override { return false; }
  bool canPostEvents() override { return false; }
  bool canCaptureScreen() override { return false; }
  void requestAccessibility() override {}
  void requestScreenCapture() override {}
  void openSettingsPane(const QString&) override {}
};

quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::Any, 0);
  return s.serverPort();
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    HostLog::setPathForTesting(home.file("host.log"));
    platform::setPermissionsForTesting(&grants);
  }
  void TearDown() override { platform::setPermissionsForTesting(nullptr); }
  // Socket events need the Qt loop; the server's own tasks and timers need the manual clock.
  void pump() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      clock.clock.runPending();
    }
  }
  QString log() {
    HostLog::flush();
    QFile f(home.file("host.log"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  TempDir home;
  NoGrants grants;
  base::ScopedManualClock clock;
};

Server::Config config(quint16 port) {
  Server::Config c;
  c.port = port;
  c.advertise = false;
  c.watchNetwork = false;
  c.computerName = QStringLiteral("test box");
  return c;
}

TEST_F(ListenerTest, FreePortIsTakenAtOnce) {
  const quint16 port = freePort();
  Server server(config(port));
  pump();
  EXPECT_TRUE(server.listening());
  EXPECT_EQ(server.listenPort(), port);
  EXPECT_EQ(server.serviceName(), QStringLiteral("Quillora Host (test box)"));
  EXPECT_TRUE(log().contains(QStringLiteral("listening on port %1").arg(port)));

  QTcpSocket phone;
  phone.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(phone.waitForConnected(2000));
  phone.write("{\"t\":\"ping\"}\n");
  phone.flush();
  for (int i = 0; i < 50 && !phone.canReadLine(); ++i) {
    pump();
    phone.waitForReadyRead(20);
  }
  EXPECT_EQ(phone.readLine(), QByteArray("{\"t\":\"pong\"}\n"));
}

TEST_F(ListenerTest, HeldPortIsRetriedSixTimesThenFallsBack) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  const quint16 held = holder.serverPort();
  Server server(config(held));
  pump();
  EXPECT_FALSE(server.listening());
  EXPECT_EQ(server.portAttempts(), 1);
  for (int retry = 2; retry <= 6; ++retry) {
    clock.clock.advanceSeconds(0.5);
    pump();
    EXPECT_EQ(server.portAttempts(), retry);
    EXPECT_FALSE(log().contains(QStringLiteral("falling back")));
  }
  // The seventh failure falls back at once.
  clock.clock.advanceSeconds(0.5);
  pump();
  EXPECT_TRUE(server.listening());
  ASSERT_TRUE(server.listenPort());
  EXPECT_NE(*server.listenPort(), held);
  EXPECT_EQ(server.portAttempts(), 0);
  const QString l = log();
  EXPECT_EQ(l.count(QStringLiteral("falling back to an OS-assigned port")), 1);
  EXPECT_TRUE(l.contains(QStringLiteral("port %1 is in use by another program").arg(held)));
  EXPECT_TRUE(l.contains(QStringLiteral("listening on port %1").arg(*server.listenPort())));
}

}  // namespace
