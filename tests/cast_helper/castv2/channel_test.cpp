// The Cast v2 channel against a fake device on loopback: TLS, framing, heartbeats, the bounded queue and
// the time limit of the dial.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "castv2/client.h"
#include "castv2/connection.h"
#include "fake_cast_device.h"
#include "log_capture.h"

using namespace sidecar::castv2;
using fakecast::FakeCastDevice;
using fakecast::Message;
using namespace std::chrono_literals;

namespace {

constexpr char kNsTest[] = "urn:x-cast:test.channel";

std::string typeOf(const CastMessage& m) {
  const auto j = nlohmann::json::parse(m.payload_utf8(), nullptr, false);
  return j.is_object() ? j.value("type", "") : "";
}

// A port on loopback with nothing listening on it.
int closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

class CastChannel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device.listen()); }
  void connect() { ASSERT_EQ(conn.start("127.0.0.1", device.port()), ""); }
  void note(const std::string& type, int n = 0) {
    device.send(kNsTest, "receiver-0", "sender-0", {{"type", type}, {"n", n}});
  }

  FakeCastDevice device;
  LogCapture log;
  common::ManualQueueClock clock;
  Connection conn{log.fn(), clock};
};

TEST_F(CastChannel, AnswersEachPingWithOnePongAndNeverQueuesIt) {
  connect();
  device.send(kNsHeartbeat, "transport-9", "sender-7", {{"type", "PING"}});
  note("NOTE");
  const auto m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(typeOf(*m), "NOTE");
  // Frames leave in order, so a second pong would be in before the marker.
  ASSERT_EQ(conn.send(0, nlohmann::json{{"type", "MARK"}}, "sender-0", "receiver-0", kNsTest), "");
  ASSERT_TRUE(device.waitForType("MARK"));
  const auto pongs = device.received("PONG");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].ns, kNsHeartbeat);
  EXPECT_EQ(pongs[0].source, "sender-7");
  EXPECT_EQ(pongs[0].destination, "transport-9");
  EXPECT_EQ(pongs[0].json, nlohmann::json({{"type", "PONG"}}));
}

TEST_F(CastChannel, SkipsWhatIsNotATextMessageAndReadsOn) {
  connect();
  device.sendRaw(std::string(4, '\0'));  // an empty frame
  device.sendBinary(kNsTest, "receiver-0", "sender-0", "\x01\x02\x03");
  device.sendRaw(FakeCastDevice::frameBody("\xff\xff\xff not a message"));
  for (const char* payload : {"not json", "[1,2]", R"("PING")", R"({"type":7})", R"({"type":"X","requestId":1.5})",
                              R"({"type":"X","requestId":"1"})"})
    device.sendRaw(FakeCastDevice::frame(kNsTest, "receiver-0", "sender-0", payload));
  // Null reads as absent, and an object without a type is still a message.
  device.sendRaw(FakeCastDevice::frame(kNsTest, "receiver-0", "sender-0", R"({"type":"NULLID","requestId":null})"));
  device.sendRaw(FakeCastDevice::frame(kNsTest, "receiver-0", "sender-0", R"({"kind":"ready"})"));
  note("NOTE");
  auto m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(typeOf(*m), "NULLID");
  m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload_utf8(), R"({"kind":"ready"})");
  m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(typeOf(*m), "NOTE");
  EXPECT_EQ(m->source_id(), "receiver-0");
  EXPECT_EQ(m->namespace_(), kNsTest);
}

TEST_F(CastChannel, ReaderWaitsWithTheSixthUnreadMessage) {
  connect();
  for (int i = 1; i <= 6; ++i) note("NOTE", i);
  device.sendPing();
  // The reader holds the sixth and reads nothing further, so the ping behind it stays unanswered.
  EXPECT_FALSE(device.waitForType("PONG", 1, 300ms));
  auto m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(nlohmann::json::parse(m->payload_utf8())["n"], 1);
  EXPECT_TRUE(device.waitForType("PONG"));
  for (int i = 2; i <= 6; ++i) {
    m = conn.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(nlohmann::json::parse(m->payload_utf8())["n"], i);
  }
}

TEST_F(CastChannel, CloseEndsAReaderThatWaitsForRoom) {
  connect();
  for (int i = 1; i <= 8; ++i) note("NOTE", i);
  auto first = conn.receive();  // proves the messages are arriving
  ASSERT_TRUE(first);
  conn.close();
  EXPECT_FALSE(conn.receive());
  EXPECT_FALSE(conn.connected());
  EXPECT_TRUE(device.waitClosed());
  conn.close();
  EXPECT_NE(conn.send(0, nlohmann::json{{"type", "LATE"}}, "sender-0", "receiver-0", kNsTest), "");
}

TEST_F(CastChannel, StartsOnceAndLogsTheCertificateOncePerConnection) {
  connect();
  connect();
  EXPECT_EQ(device.connections(), 1);
  const std::string line = "[cast] device certificate SHA-256 " + device.certificateSha256();
  EXPECT_EQ(device.certificateSha256().size(), 32u * 3 - 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{line});

  Connection second(log.fn(), clock);
  ASSERT_EQ(second.start("127.0.0.1", device.port()), "");
  EXPECT_EQ(log.count(line), 2u);
}

TEST_F(CastChannel, FramesAboveSixtyFourKibibytesCloseTheConnection) {
  connect();
  // A message of exactly 65,536 serialised bytes is read.
  std::string frame;
  for (size_t pad = 65000; frame.size() != 4 + 65536;) {
    frame = FakeCastDevice::frame(kNsTest, "receiver-0", "sender-0",
                                  nlohmann::json{{"type", "BIG"}, {"pad", std::string(pad, 'x')}}.dump());
    pad += 4 + 65536 - frame.size();
  }
  device.sendRaw(frame);
  const auto m = conn.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(typeOf(*m), "BIG");

  // One byte more is refused as soon as its length is read.
  device.sendRaw(std::string("\x00\x01\x00\x01", 4) + std::string(65537, 'y'));
  EXPECT_TRUE(device.waitClosed());
  EXPECT_TRUE(log.waitFor("[cast] connection ended: frame of 65537 bytes"));
  EXPECT_EQ(conn.send(0, nlohmann::json{{"type", "LATE"}}, "sender-0", "receiver-0", kNsTest),
            "unable to send data: connection closed");
}

// Sends NOTE messages until the write queue has refused every one for half a second of real time: the
// socket buffers are full and the link's I/O thread has long seen the queue full (and is timing it).
// Without a bound on the queue this never happens; the socket buffers hold a few MB at most.
bool fillUntilStuck(Connection& link, size_t pad, size_t* accepted = nullptr) {
  const nlohmann::json msg{{"type", "NOTE"}, {"pad", std::string(pad, 'x')}};
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto refusedSince = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < end) {
    const std::string err = link.send(0, msg, "sender-0", "receiver-0", kNsTest);
    const auto now = std::chrono::steady_clock::now();
    if (err.empty()) {
      refusedSince = std::chrono::steady_clock::time_point::max();
      if (accepted) ++*accepted;
      if (pad < 1000) std::this_thread::sleep_for(1ms);
      continue;
    }
    if (err != "unable to send data: write queue full") return false;
    refusedSince = std::min(refusedSince, now);
    if (now - refusedSince > 500ms) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A device that stops reading: the frames waiting for it are bounded whether they are the client's own
// or answers to its pings, and once reading has stayed stopped for 10 s the link is dropped as if the
// device had gone: the device sees it end, the client's queue stays open and empty, sends are refused.
TEST_F(CastChannel, ADeviceThatReadsNothingFillsABoundedQueueAndIsDroppedAfterTenSeconds) {
  struct Case {
    const char* name;
    bool floodPings;
    size_t pad;  // payload bytes of each message the client tries to send
  };
  for (const Case& c : {Case{"client sends", false, 16000}, Case{"ping flood", true, 10}}) {
    SCOPED_TRACE(c.name);
    FakeCastDevice dev;
    ASSERT_TRUE(dev.listen());
    LogCapture lg;
    common::ManualQueueClock clk;
    Connection link(lg.fn(), clk);
    ASSERT_EQ(link.start("127.0.0.1", dev.port()), "");
    dev.stopReading(c.floodPings);
    ASSERT_TRUE(fillUntilStuck(link, c.pad));
    clk.advance(9900ms);
    EXPECT_FALSE(dev.waitClosed(300ms));
    clk.advance(100ms);
    EXPECT_TRUE(dev.waitClosed());
    EXPECT_TRUE(lg.waitFor("[cast] connection ended: the device has left what we send unread for 10 s"));
    EXPECT_EQ(link.send(0, nlohmann::json{{"type", "LATE"}}, "sender-0", "receiver-0", kNsTest),
              "unable to send data: connection closed");
    auto next = std::async(std::launch::async, [&] { return link.receive(); });
    EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
    link.close();
    EXPECT_FALSE(next.get());
  }
}

// A device that falls behind and catches up within the limit keeps its link and gets every accepted frame.
TEST_F(CastChannel, AFullQueueThatDrainsInTimeKeepsTheLink) {
  connect();
  device.stopReading();
  size_t accepted = 0;
  ASSERT_TRUE(fillUntilStuck(conn, 16000, &accepted));
  clock.advance(9s);
  device.resumeReading();
  ASSERT_TRUE(device.waitForType("NOTE", accepted));
  clock.advance(5s);
  EXPECT_FALSE(device.waitClosed(300ms));
  EXPECT_EQ(conn.send(0, nlohmann::json{{"type", "AFTER"}}, "sender-0", "receiver-0", kNsTest), "");
  EXPECT_TRUE(device.waitForType("AFTER"));
}

TEST_F(CastChannel, FramesFromManyThreadsAndPongsNeverInterleave) {
  connect();
  constexpr int kThreads = 4, kEach = 50, kPings = 20;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const nlohmann::json n{{"type", "N"}, {"t", t}, {"k", k}, {"pad", std::string(3000, 'p')}};
        std::string err;
        // Four threads at full speed can outrun the link for a moment: a full queue is told, not hidden.
        while ((err = conn.send(k, n, "sender-0", "receiver-0", kNsTest)) == "unable to send data: write queue full")
          std::this_thread::sleep_for(1ms);
        EXPECT_EQ(err, "");
      }
    });
  for (int i = 0; i < kPings; ++i) device.sendPing();
  for (auto& s : senders) s.join();
  ASSERT_TRUE(device.waitForType("N", kThreads * kEach));
  ASSERT_TRUE(device.waitForType("PONG", kPings));
  std::vector<int> next(kThreads, 0);
  for (const Message& m : device.received("N")) {
    const int t = m.json["t"];
    EXPECT_EQ(m.json["k"], next[t]++) << "thread " << t;
  }
  for (const Message& m : device.received()) EXPECT_NE(m.ns, "<unparsable>");
}

TEST_F(CastChannel, PayloadsAreJsonWithMarkupEscaped) {
  connect();
  const nlohmann::json sent = {{"type", "T"}, {"s", "<b>&\x07\"\\"}};
  ASSERT_EQ(conn.send(0, sent, "sender-0", "receiver-0", kNsTest), "");
  EXPECT_EQ(conn.send(0, RawPayload{R"({"type":"T",)"}, "sender-0", "receiver-0", kNsTest)
                .rfind("unable to marshal json payload: ", 0),
            0u);
  ASSERT_EQ(conn.send(0, RawPayload{R"({"type":"RAW","level":0.400000})"}, "sender-0", "receiver-0", kNsTest), "");
  ASSERT_TRUE(device.waitForType("RAW"));
  const auto t = device.received("T");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].json, sent);
  EXPECT_EQ(t[0].payload.find_first_of("<>&"), std::string::npos) << t[0].payload;
  EXPECT_NE(t[0].payload.find("\\u003cb\\u003e\\u0026\\u0007"), std::string::npos) << t[0].payload;
  EXPECT_EQ(device.received("RAW")[0].payload, R"({"type":"RAW","level":0.400000})");
}

TEST(CastChannelDial, NoListenerFailsAtOnceWithTheWrappedError) {
  LogCapture log;
  common::ManualQueueClock clock;  // never advanced: only a failure that does not wait can return
  Connection conn(log.fn(), clock);
  const int port = closedPort();
  auto f = std::async(std::launch::async, [&] { return conn.start("127.0.0.1", port); });
  if (f.wait_for(10s) != std::future_status::ready) {
    clock.advance(10s);
    FAIL() << "the dial waited for its time limit";
  }
  const std::string err = f.get();
  const std::string prefix = "unable to connect to chromecast at '127.0.0.1:" + std::to_string(port) + "': ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size());
  EXPECT_FALSE(conn.connected());
  EXPECT_TRUE(log.lines().empty());
}

TEST(CastChannelDial, DeviceThatNeverShakesHandsFailsAtTheThreeSecondLimit) {
  fakecast::Script s;
  s.completeTls = false;
  FakeCastDevice device(s);
  ASSERT_TRUE(device.listen());
  LogCapture log;
  common::ManualQueueClock clock;
  Connection conn(log.fn(), clock);
  auto f = std::async(std::launch::async, [&] { return conn.start("127.0.0.1", device.port()); });
  // The ClientHello arrived: the TCP part is done and the handshake is waiting.
  for (int i = 0; i < 1000 && device.stalledBytes() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(device.stalledBytes(), 0u);
  clock.advance(2999ms);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const std::string err = f.get();
  EXPECT_EQ(err.rfind("unable to connect to chromecast at '127.0.0.1:" + std::to_string(device.port()) + "': ", 0), 0u)
      << err;
  EXPECT_NE(err.find("timeout"), std::string::npos) << err;
  EXPECT_TRUE(device.waitClosed());
}

}  // namespace
