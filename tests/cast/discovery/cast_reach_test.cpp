#include "cast/discovery/cast_reach.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <vector>

#include "support/manual_clock.h"
#include "support/qt_app.h"

namespace {

// Real sockets on loopback, with the main queue's time held by hand: socket events run as they come, the
// 1.5 s limit fires only when the test moves the clock.
class CastReachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { makeCoreApplicationIfNone(); }

  std::function<void(bool)> record() {
    return [this](bool ok) { answers.push_back(ok); };
  }
  // Runs socket events and due main-queue tasks until `done` holds or `wallMs` of real time have passed.
  bool pump(const std::function<bool()>& done, int wallMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      clock.clock.runPending();
      if (done()) return true;
      if (t.elapsed() > wallMs) return false;
    }
  }
  quint16 closedPort() {
    QTcpServer s;
    EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    const quint16 p = s.serverPort();
    s.close();
    return p;
  }

  base::ScopedManualClock clock;
  std::vector<bool> answers;
};

TEST_F(CastReachTest, ListeningPeerAnswersTrueAtOnceAndIsLeftAtOnce) {
  for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
    SCOPED_TRACE(host.toStdString());
    answers.clear();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const base::Instant before = clock.clock.now();
    CastReach::probe(host, server.serverPort(), record());
    ASSERT_TRUE(pump([&] { return !answers.empty(); }, 5000));
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(clock.clock.now(), before) << "ready answers without waiting for the limit";

    ASSERT_TRUE(pump([&] { return server.hasPendingConnections(); }, 5000));
    QTcpSocket* peer = server.nextPendingConnection();
    ASSERT_TRUE(pump([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 5000))
        << "the dial closes as soon as it knows";
    EXPECT_EQ(peer->readAll().size(), 0) << "the dial carries no data";

    clock.clock.advanceSeconds(2);
    pump([] { return false; }, 20);
    EXPECT_EQ(answers, std::vector<bool>{true}) << "the limit must not answer a second time";
  }
}

TEST_F(CastReachTest, RefusedPortAnswersFalseOnlyAtTheLimit) {
  CastReach::probe(QStringLiteral("127.0.0.1"), closedPort(), record());
  // Linux refuses within a millisecond; the refusal is seen here and must be held.
  EXPECT_FALSE(pump([&] { return !answers.empty(); }, 300));
  clock.clock.advanceSeconds(1.49);
  pump([] { return false; }, 20);
  EXPECT_TRUE(answers.empty());
  clock.clock.advanceSeconds(0.01);
  EXPECT_EQ(answers, std::vector<bool>{false});
  clock.clock.advanceSeconds(5);
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(CastReachTest, LimitBeforeReadinessDecidesOnce) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  CastReach::probe(QStringLiteral("127.0.0.1"), server.serverPort(), record());
  clock.clock.advanceSeconds(1.5);  // before any socket event could run
  EXPECT_EQ(answers, std::vector<bool>{false});
  pump([] { return false; }, 200);
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(CastReachTest, PortOutsideTheRangeAnswersFalseAfterReturningWithoutDialling) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  for (int port : {0, -1, 65536, 65536 + int(server.serverPort()), -65536 + int(server.serverPort())}) {
    SCOPED_TRACE(port);
    answers.clear();
    CastReach::probe(QStringLiteral("127.0.0.1"), port, record());
    EXPECT_TRUE(answers.empty()) << "never before probe returns";
    clock.clock.runPending();
    EXPECT_EQ(answers, std::vector<bool>{false});
  }
  pump([] { return false; }, 100);
  EXPECT_FALSE(server.hasPendingConnections()) << "a port that wraps around must not be dialled";
}

}  // namespace
