// The server's listener against real sockets: a held port is retried every 0.5 s, six times, before the
// host falls back to a port the system chooses.
#include <QTcpServer>
#include <QTcpSocket>

#include "support/server_fixture.h"

namespace {

// Port 0 makes the system pick an unused port. The socket closes when `s` goes out of scope, so
// the caller can bind that number, though nothing reserves it in between.
quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::Any, 0);
  return s.serverPort();
}

using ListenerTest = ServerFixture;

TEST_F(ListenerTest, FreePortIsTakenAtOnce) {
  const quint16 port = freePort();
  Server server(*desktop, localConfig(port));
  pump();
  EXPECT_TRUE(server.state().listening());
  EXPECT_EQ(server.state().listenPort(), port);
  EXPECT_EQ(server.serviceName(), QStringLiteral("Quillora Host (test box)"));
  EXPECT_TRUE(log().contains(QStringLiteral("listening on port %1").arg(port)));

  QTcpSocket phone;
  phone.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(phone.waitForConnected(2000));
  phone.write("{\"t\":\"ping\"}\n");
  phone.flush();
  // Server and phone share this thread, so each round pumps the host before waiting on the socket;
  // 50 rounds of 20 ms bound the wait to about one second.
  for (int i = 0; i < 50 && !phone.canReadLine(); ++i) {
    pump();
    phone.waitForReadyRead(20);
  }
  EXPECT_EQ(phone.readLine(), QByteArray("{\"t\":\"pong\"}\n"));
}

TEST_F(ListenerTest, HeldPortIsRetriedSixTimesThenFallsBack) {
  // Stays listening until the test ends, so every attempt on this port fails.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  const quint16 held = holder.serverPort();
  Server server(*desktop, localConfig(held));
  pump();
  EXPECT_FALSE(server.state().listening());
  EXPECT_EQ(server.link().portAttempts(), 1);
  // The first attempt was made before the clock moved, so attempts 2 to 6 fall at 0.5 s to 2.5 s
  // and the seventh at 3 s.
  for (int retry = 2; retry <= 6; ++retry) {
    clock.clock.advanceSeconds(0.5);
    pump();
    EXPECT_EQ(server.link().portAttempts(), retry);
    EXPECT_FALSE(log().contains(QStringLiteral("falling back")));
  }
  // The seventh failure falls back at once.
  clock.clock.advanceSeconds(0.5);
  pump();
  EXPECT_TRUE(server.state().listening());
  // Asserted because the port is optional and is dereferenced below.
  ASSERT_TRUE(server.state().listenPort());
  EXPECT_NE(*server.state().listenPort(), held);
  // Success on the fallback port resets the count.
  EXPECT_EQ(server.link().portAttempts(), 0);
  const QString l = log();
  EXPECT_EQ(l.count(QStringLiteral("falling back to an OS-assigned port")), 1);
  EXPECT_TRUE(l.contains(QStringLiteral("port %1 is in use by another program").arg(held)));
  EXPECT_TRUE(l.contains(QStringLiteral("listening on port %1").arg(*server.state().listenPort())));
}

}  // namespace
