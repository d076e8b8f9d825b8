// The end of the record counter range, driven through a real loopback connection: a phone that has used
// every counter value of a direction is closed, never answered with a repeated nonce.
#include "server/loopback_phone.h"
#include "support/server_fixture.h"

namespace {

constexpr uint64_t kLast = QL1::kCounterLimit - 1;

class SessionCounterTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    identity = std::make_unique<Identity>(home.file("store"));
    Identity::setSharedForTesting(identity.get());
    phone.rememberIn(*identity);
  }
  void TearDown() override {
    server.reset();
    Identity::setSharedForTesting(nullptr);
    ServerFixture::TearDown();
  }

  // Connects the remembered phone and opens a session: hello with channel fields, then ql.conf.
  void openSession() {
    server = std::make_unique<Server>(*desktop, localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    ASSERT_TRUE(phone.connectTo(*server->state().listenPort()));
    phone.openSession(identity->publicKeyDER());
    ASSERT_EQ(server->link().phase(), QL1Session::Phase::open);
    // The permission list, unasked, as the first sealed record.
    ASSERT_EQ(phone.readSealed()["t"].toString(), QStringLiteral("perms"));
  }

  // Both sides jump to the given counters.
  void jump(uint64_t in, uint64_t out) {
    server->link().setSessionCountersForTesting(in, out);
    phone.setCounters(in, out);
  }

  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
  LoopbackPhone phone{QStringLiteral("phone-1"), [this] { pump(); }};
};

TEST_F(SessionCounterTest, EndOfTheCounterRangeClosesTheConnection) {
  struct Case {
    const char* name;
    uint64_t in, out;
    int pongs;            // pings answered before the host gives up
    const char* logLine;  // what the host says when it closes
  };
  const Case cases[] = {
      // The phone's last record (counter 2^32-1) still opens; the next one cannot.
      {"receive range ends", kLast - 1, kLast - 5, 2, "QL1: sealed line failed to open — closing"},
      // The host's last record still seals; it cannot answer the next ping.
      {"send range ends", kLast - 5, kLast - 1, 2, "QL1: could not seal an outbound frame — closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openSession();
    jump(c.in, c.out);
    for (int i = 0; i < c.pongs; ++i) {
      phone.writeRaw(phone.sealedLine({{"t", "ping"}}));
      EXPECT_EQ(phone.readSealed()["t"].toString(), QStringLiteral("pong"));
    }
    EXPECT_EQ(phone.counterIn(), c.out + c.pongs);
    EXPECT_FALSE(log().contains(QString::fromUtf8(c.logLine)));

    if (phone.counterOut() < QL1::kCounterLimit) {
      phone.writeRaw(phone.sealedLine({{"t", "ping"}}));
    } else {
      // The phone cannot seal at 2^32 either: a record at its last counter again is what reaches the host.
      phone.writeRaw(phone.sealedLineAt({{"t", "ping"}}, kLast));
    }
    EXPECT_TRUE(phone.closedByHost());
    EXPECT_TRUE(phone.readSealed().isEmpty());
    EXPECT_EQ(server->link().liveConnection(), 0u);
    EXPECT_TRUE(log().contains(QString::fromUtf8(c.logLine)));
    phone.sock.abort();
    server.reset();
    pump();
    QFile::remove(home.file("host.log"));
  }
}

}  // namespace
