// Probation of a second connection while a phone's session is open, through a real server on loopback with
// the manual clock: strangers are bounded and timed out without disturbing the open session, are told
// nothing of the host (no "hi", no refusal of their hello), and a remembered phone that opens its own
// session takes over with the lines it sent behind its "ql.conf".
#include <memory>
#include <vector>

#include "server/loopback_phone.h"
#include "support/server_fixture.h"

namespace {

class ProbationTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    identity = std::make_unique<Identity>(home.file("store"));
    Identity::setSharedForTesting(identity.get());
    first.rememberIn(*identity);
    second.rememberIn(*identity);
    server = std::make_unique<Server>(*desktop, localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    port = *server->state().listenPort();
    ASSERT_TRUE(first.connectTo(port));
    first.openSession(identity->publicKeyDER());
    ASSERT_EQ(first.readSealed()["t"].toString(), QStringLiteral("perms"));
    live = server->link().liveConnection();
    ASSERT_NE(live, 0u);
  }
  void TearDown() override {
    strangers.clear();
    server.reset();
    pump();
    Identity::setSharedForTesting(nullptr);
    ServerFixture::TearDown();
  }
  LoopbackPhone& stranger() {
    strangers.push_back(std::make_unique<LoopbackPhone>(QStringLiteral("stranger"), [this] { pump(); }));
    EXPECT_TRUE(strangers.back()->connectTo(port));
    return *strangers.back();
  }
  // The first phone's session is untouched: still live and answering.
  void expectFirstStillServed() {
    EXPECT_EQ(server->link().liveConnection(), live);
    first.writeRaw(first.sealedLine({{"t", "ping"}}));
    EXPECT_EQ(first.readSealedUntil(QStringLiteral("pong"))["t"].toString(), QStringLiteral("pong"));
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      pump();
      QTcpSocket().waitForReadyRead(5);
    }
  }

  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
  quint16 port = 0;
  quint64 live = 0;
  LoopbackPhone first{QStringLiteral("phone-1"), [this] { pump(); }};
  LoopbackPhone second{QStringLiteral("phone-2"), [this] { pump(); }};
  std::vector<std::unique_ptr<LoopbackPhone>> strangers;
};

TEST_F(ProbationTest, AFullTableLetsTheOldestGo) {
  for (int i = 0; i < PhoneLink::kMaxProbation + 1; ++i) {
    stranger();
    settle();
  }
  EXPECT_EQ(server->link().pendingCount(), size_t(PhoneLink::kMaxProbation));
  EXPECT_TRUE(strangers.front()->closedByHost()) << "the oldest is dropped";
  for (size_t i = 1; i < strangers.size(); ++i) EXPECT_FALSE(strangers[i]->closedByHost(100)) << i;
  EXPECT_EQ(log().count(QStringLiteral("QL1: too many connections on probation — dropping the oldest")), 1);
  expectFirstStillServed();
}

TEST_F(ProbationTest, AConnectionThatNeverAuthenticatesIsDroppedAfterFifteenSeconds) {
  LoopbackPhone& s = stranger();
  settle();
  ASSERT_EQ(server->link().pendingCount(), 1u);
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 0.1);
  EXPECT_FALSE(s.closedByHost(100));
  clock.clock.advanceSeconds(0.1);
  EXPECT_TRUE(s.closedByHost());
  settle();
  EXPECT_EQ(server->link().pendingCount(), 0u);
  EXPECT_TRUE(log().contains(
      QStringLiteral("QL1: a probationary connection never authenticated — dropping it, the open session stays")));
  expectFirstStillServed();
}

TEST_F(ProbationTest, AStrangerIsToldNothingOfTheHost) {
  // An unremembered device: its hello carries well-formed channel fields the host cannot match.
  LoopbackPhone unknown(QStringLiteral("phone-x"), [this] { pump(); });
  const struct {
    const char* name;
    QByteArray line;
    const char* reply;  // the only answer, or nullptr for silence
  } cases[] = {
      {"ping", LoopbackPhone::json({{"t", "ping"}}) + "\n", "pong"},
      {"hello of an unknown device", unknown.helloLine(), nullptr},
      {"hello without channel fields", LoopbackPhone::json({{"t", "hello"}, {"name", "x"}, {"v", 2}}) + "\n", nullptr},
      {"pairing", LoopbackPhone::json({{"t", "pair.begin"}, {"dev", "x"}, {"spk", "AA"}, {"epk", "AA"}}) + "\n",
       nullptr},
      // A refusal that names no device and no key.
      {"ql.conf without a session", LoopbackPhone::json({{"t", "ql.conf"}, {"mac", "AAAA"}}) + "\n", "ql.no"},
      {"input", LoopbackPhone::json({{"t", "key"}, {"c", "a"}}) + "\n", nullptr},
      {"clipboard", LoopbackPhone::json({{"t", "clip.get"}}) + "\n", nullptr},
      {"not JSON", "hello there\n", nullptr},
  };
  LoopbackPhone& s = stranger();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.writeRaw(c.line);
    const QByteArray reply = s.readLine(c.reply ? 1000 : 200);
    if (c.reply) {
      EXPECT_EQ(QJsonDocument::fromJson(reply).object()["t"].toString(), QString::fromUtf8(c.reply));
    } else {
      EXPECT_TRUE(reply.isEmpty()) << reply.toStdString();
    }
    EXPECT_FALSE(s.closedByHost(50));
  }
  EXPECT_FALSE(log().contains(QStringLiteral("QL1: session open with phone-x")));
  expectFirstStillServed();
}

TEST_F(ProbationTest, HandOffCarriesTheLinesBehindQlConf) {
  ASSERT_TRUE(second.connectTo(port));
  second.writeRaw(second.helloLine());
  const QJsonObject hi = QJsonDocument::fromJson(second.readLine()).object();
  ASSERT_TRUE(second.takeHi(hi, identity->publicKeyDER()));
  EXPECT_EQ(server->link().liveConnection(), live) << "a hello alone takes nothing over";

  // ql.conf and a sealed ping in one write: the ping is read by the live loop after the hand-off.
  second.writeRaw(second.confLine() + second.sealedLine({{"t", "ping"}}));
  EXPECT_EQ(QJsonDocument::fromJson(second.readLine()).object()["t"].toString(), QStringLiteral("ql.ok"));
  EXPECT_EQ(second.readSealedUntil(QStringLiteral("pong"))["t"].toString(), QStringLiteral("pong"));

  EXPECT_NE(server->link().liveConnection(), live);
  EXPECT_EQ(server->link().pendingCount(), 0u);
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-2"));
  EXPECT_TRUE(first.closedByHost()) << "the old phone is let go";
  EXPECT_TRUE(first.readLine(100).isEmpty()) << "without a word";
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: session open with phone-2 (took over from the previous phone)")));
}

TEST_F(ProbationTest, AFullTableDropsThoseThatSaidNothingFirstAndKeepsAPairedPhonesPlace) {
  // A paired phone among strangers that arrive faster than the host reads: its hello is still unread in
  // the system when the next ones come.
  ASSERT_TRUE(second.connectTo(port));
  second.writeRaw(second.helloLine());
  LoopbackPhone& pinger = stranger();
  pinger.writeRaw(LoopbackPhone::json({{"t", "ping"}}) + "\n");
  LoopbackPhone unknown(QStringLiteral("phone-x"), [this] { pump(); });
  LoopbackPhone& greeter = stranger();
  greeter.writeRaw(unknown.helloLine());
  std::vector<LoopbackPhone*> silent;
  for (int i = 0; i < 3 * PhoneLink::kMaxProbation; ++i) silent.push_back(&stranger());
  settle();
  EXPECT_EQ(server->link().pendingCount(), size_t(PhoneLink::kMaxProbation));
  // The three that spoke stay; the newest of the silent ones fill the other places.
  const size_t kept = size_t(PhoneLink::kMaxProbation) - 3;
  for (size_t i = 0; i + kept < silent.size(); ++i) EXPECT_TRUE(silent[i]->closedByHost()) << i;
  EXPECT_FALSE(silent.back()->closedByHost(50)) << "the newest silent one has had no time to speak";
  EXPECT_FALSE(pinger.closedByHost(50));
  EXPECT_FALSE(greeter.closedByHost(50));
  EXPECT_EQ(QJsonDocument::fromJson(pinger.readLine()).object()["t"].toString(), QStringLiteral("pong"));
  const QJsonObject hi = QJsonDocument::fromJson(second.readLine()).object();
  ASSERT_TRUE(second.takeHi(hi, identity->publicKeyDER()));

  // Every other place is now held by someone who spoke: the paired phone keeps its own against newcomers.
  for (size_t i = silent.size() - kept; i < silent.size(); ++i)
    silent[i]->writeRaw(LoopbackPhone::json({{"t", "ping"}}) + "\n");
  settle();
  LoopbackPhone& another = stranger();
  another.writeRaw(LoopbackPhone::json({{"t", "ping"}}) + "\n");
  settle();
  EXPECT_EQ(server->link().pendingCount(), size_t(PhoneLink::kMaxProbation));
  EXPECT_FALSE(second.closedByHost(50));
  second.writeRaw(second.confLine());
  EXPECT_EQ(QJsonDocument::fromJson(second.readLine()).object()["t"].toString(), QStringLiteral("ql.ok"));
  EXPECT_EQ(second.readSealed()["t"].toString(), QStringLiteral("perms"));
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-2"));
}

}  // namespace
