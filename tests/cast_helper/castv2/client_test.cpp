// The Cast v2 client against the fake device: the virtual connections, launch and its limit, the ids
// learnt from statuses, the payloads it builds, and which STOP it may send.
#include <gtest/gtest.h>

#include <future>

#include "castv2/client.h"
#include "fake_cast_device.h"
#include "log_capture.h"

using namespace sidecar::castv2;
using fakecast::FakeCastDevice;
using fakecast::LaunchReply;
using fakecast::Message;
using fakecast::Script;
using namespace std::chrono_literals;

namespace {

constexpr char kApp[] = "APP12345";
constexpr char kNsApp[] = "urn:x-cast:test.receiver.cast";

// Each test gets its own fake device, log and manual clock, and one client wired to them. The
// client's limits and the STOP's grace run on the manual clock, so a test decides when they
// expire; the waitFor calls on the device and the log wait in real time.
class CastClient : public ::testing::Test {
 protected:
  explicit CastClient(Script s = {}) : device(std::move(s)) {}
  void SetUp() override { ASSERT_TRUE(device.listen()); }
  void connect() { ASSERT_EQ(cast.connect("127.0.0.1", device.port()), ""); }
  // launch() blocks until a status brings a transport id or the limit passes on the manual clock,
  // so it runs on its own thread and leaves the test free to feed statuses or advance the clock.
  std::future<std::string> launchAsync(Clock::duration limit = 8s) {
    return std::async(std::launch::async, [this, limit] { return cast.launch(limit); });
  }
  void launch() {
    connect();
    ASSERT_EQ(cast.launch(8s), "");
  }
  // A device that takes the TCP connection but never finishes the TLS handshake; returns once the
  // client's hello has reached it.
  std::future<std::string> connectToAStalledHandshake() {
    Script s;
    s.completeTls = false;
    // The script has to change before the connect below, since it decides how the device treats
    // that handshake.
    device.setScript(s);
    auto connected = std::async(std::launch::async, [this] { return cast.connect("127.0.0.1", device.port()); });
    // Up to 1000 polls of 10 ms, about 10 s of real time. Running out is not reported here, so a
    // test that relies on the stall has to check stalledBytes() itself.
    for (int i = 0; i < 1000 && device.stalledBytes() == 0; ++i) std::this_thread::sleep_for(10ms);
    return connected;
  }
  // Messages are logged before they are handled, one after the other: once the status behind this one is
  // logged, this one has been taken in.
  void statusTakenIn() {
    // Ids start above 1000, far from the low request ids the client hands out. The first call
    // sends 1001 and 1002 and waits for 1002 in the log, by which time 1001 has been handled.
    device.sendReceiverStatus(++statusId);
    device.sendReceiverStatus(++statusId);
    ASSERT_TRUE(
        log.waitFor("[cast<-] ns=urn:x-cast:com.google.cast.receiver {\"requestId\":" + std::to_string(statusId)));
  }
  // The predicate is checked before waiting, so messages that came in before the call count too.
  // False means that fewer than n had arrived after 10 s.
  bool waitCustom(size_t n) {
    std::unique_lock lk(customMu);
    return customCv.wait_for(lk, 10s, [&] { return custom.size() >= n; });
  }
  // A client that knows its session waits the STOP's grace on the manual clock: move it along.
  void TearDown() override {
    // stop() may block on the manual clock, so it runs on another thread while this one moves time
    // on by 50 ms per poll; a grace of 350 ms is over after seven steps. Tests that have already
    // stopped the client come through here as well, so a repeated stop() has to return.
    auto stopped = std::async(std::launch::async, [&] { cast.stop(); });
    for (int i = 0; i < 2000 && stopped.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(50ms);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  }
  // CONNECT goes both to the device itself (receiver-0) and to the application's transport. This
  // keeps just the messages sent to a transport.
  std::vector<Message> toTransport(const std::string& type) {
    std::vector<Message> out;
    for (Message& m : device.received(type))
      if (m.destination != "receiver-0") out.push_back(std::move(m));
    return out;
  }

  FakeCastDevice device;
  LogCapture log;
  common::ManualQueueClock clock;
  int64_t statusId = 1000;
  std::vector<nlohmann::json> custom;
  // Guards custom, which the client's callback fills while the test waits on it or reads it.
  std::mutex customMu;
  std::condition_variable customCv;
  // Declared last so that it is destroyed first: its callback and Env refer to the log, clock,
  // mutex and condition variable above, which must outlive it.
  CastV2 cast{kApp, kNsApp,
              [this](const nlohmann::json& o) {
                std::lock_guard lk(customMu);
                custom.push_back(o);
                customCv.notify_all();
              },
              CastV2::Env{log.fn(), &clock}};
};

TEST_F(CastClient, ConnectsLaunchesAndOpensTheApplication) {
  launch();
  EXPECT_EQ(cast.transportID(), "transport-1");
  EXPECT_EQ(cast.sessionID(), "session-1");
  // launch() can return before the device has read the second CONNECT, so wait for both before
  // looking at the order.
  ASSERT_TRUE(device.waitForType("CONNECT", 2));
  const auto ms = device.received();
  ASSERT_GE(ms.size(), 3u);
  EXPECT_EQ(ms[0].ns, FakeCastDevice::kNsConnection);
  EXPECT_EQ(ms[0].destination, "receiver-0");
  EXPECT_EQ(ms[0].source, "sender-0");
  EXPECT_EQ(ms[0].payload, R"({"type":"CONNECT"})");
  EXPECT_EQ(ms[1].ns, FakeCastDevice::kNsReceiver);
  // Compared as text, which pins the key order too; a dumped nlohmann object would put appId
  // first.
  EXPECT_EQ(ms[1].payload, R"({"type":"LAUNCH","requestId":1,"appId":"APP12345"})");
  EXPECT_EQ(ms[2].payload, R"({"type":"CONNECT"})");
  EXPECT_EQ(ms[2].destination, "transport-1");
  // LAUNCH took id 1 and the two CONNECTs carry none, so the next id is 2.
  EXPECT_EQ(cast.nextReq(), 2);
}

// The device lists the launched application with a session id but no transport id, as while it is
// still starting. The script goes in through the base constructor because the device is built from
// it.
class CastClientStarting : public CastClient {
 protected:
  CastClientStarting()
      : CastClient([] {
          Script s;
          s.transportId = false;
          return s;
        }()) {}
};

TEST_F(CastClientStarting, StatusWithoutTransportIdDoesNotLaunchALaterOneDoesOnce) {
  connect();
  auto launched = launchAsync();
  ASSERT_TRUE(device.waitForType("LAUNCH"));
  // Without this the timeout below would prove little: the status lacking a transport id might
  // simply not have been read yet.
  statusTakenIn();
  EXPECT_EQ(launched.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(cast.transportID(), "");
  EXPECT_EQ(cast.sendCustom({{"kind", "early"}}), "no receiver session");

  device.setApplication(kApp, "session-1", "transport-a");
  device.sendReceiverStatus();
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(launched.get(), "");
  // A relaunch reported later moves the messages to the new transport, without another open.
  device.setApplication(kApp, "session-2", "transport-b");
  statusTakenIn();
  EXPECT_EQ(cast.transportID(), "transport-b");
  EXPECT_EQ(cast.sessionID(), "session-2");
  ASSERT_EQ(cast.sendCustom({{"kind", "hello"}}), "");
  ASSERT_TRUE(device.waitFor([](const std::vector<Message>& ms) { return !ms.empty() && ms.back().ns == kNsApp; }));
  EXPECT_EQ(device.received().back().destination, "transport-b");
  // The messages moved to transport-b, yet the only CONNECT to a transport is the one sent to
  // transport-a when the launch completed.
  const auto opens = toTransport("CONNECT");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].destination, "transport-a");
}

TEST_F(CastClientStarting, GivingUpStopsOnlyTheApplicationWeStarted) {
  connect();
  auto launched = launchAsync();
  ASSERT_TRUE(device.waitForType("LAUNCH"));
  statusTakenIn();
  clock.advance(8s);
  ASSERT_EQ(launched.get(), "cast LAUNCH timed out");
  // It is listed as ours, still starting: its session id is the one a STOP may name.
  auto stopped = std::async(std::launch::async, [&] { cast.stop(); });
  ASSERT_TRUE(device.waitForType("STOP"));
  // LAUNCH used request id 1, so the STOP carries 2.
  EXPECT_EQ(device.received("STOP")[0].json,
            nlohmann::json({{"type", "STOP"}, {"requestId", 2}, {"sessionId", "session-1"}}));
  // The link stays up for the STOP's grace, then goes.
  EXPECT_FALSE(device.waitClosed(100ms));
  // 349 ms and then 1 ms more pin the grace at exactly 350 ms: still waiting just before it, done
  // once it is reached.
  clock.advance(349ms);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(device.waitClosed());
  EXPECT_EQ(device.runningAppId(), "");
}

struct LaunchLimitCase {
  const char* name;
  LaunchReply reply;
  std::string running;  // the application on the screen before we came
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const LaunchLimitCase& c, std::ostream* os) { *os << c.name; }

// Not built on CastClient: the test makes its own device from the parameter, and no TearDown moves
// the clock on, so stop() has to return without help.
class CastClientLaunchLimit : public ::testing::TestWithParam<LaunchLimitCase> {};

TEST_P(CastClientLaunchLimit, WithoutOurStatusTheLaunchTimesOutAndNoStopIsSent) {
  Script s;
  s.launch = GetParam().reply;
  s.runningAppId = GetParam().running;
  FakeCastDevice device(s);
  ASSERT_TRUE(device.listen());
  LogCapture log;
  common::ManualQueueClock clock;
  CastV2 cast(kApp, kNsApp, {}, {log.fn(), &clock});
  ASSERT_EQ(cast.connect("127.0.0.1", device.port()), "");
  auto launched = std::async(std::launch::async, [&] { return cast.launch(8s); });
  ASSERT_TRUE(device.waitForType("LAUNCH"));
  if (GetParam().reply == LaunchReply::Refuse) {
    // A refusal is logged but the wait goes on to its limit.
    ASSERT_TRUE(log.waitFor("[cast] LAUNCH_ERROR from sink: {"));
  }
  // One millisecond short of the 8 s limit the launch must still be waiting, even after a refusal.
  clock.advance(7999ms);
  EXPECT_EQ(launched.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(launched.get(), "cast LAUNCH timed out");
  EXPECT_EQ(cast.sendCustom({{"kind", "x"}}), "no receiver session");
  EXPECT_EQ(cast.load("http://h/x.m3u8", "application/x-mpegurl", "LIVE", "t"), "no receiver session");
  // Returns nothing to check, so its silence is verified on the device's side below.
  cast.mediaGetStatus();

  cast.stop();  // with nothing of ours known there is no grace to wait for either
  // Waiting for the close first makes the empty lists below final: nothing more can arrive on this
  // connection.
  EXPECT_TRUE(device.waitClosed());
  EXPECT_TRUE(device.received("STOP").empty());
  EXPECT_TRUE(device.received("GET_STATUS").empty());
  EXPECT_TRUE(device.received("LOAD").empty());
  EXPECT_EQ(device.runningAppId(), GetParam().running);
}

// The last argument names each test after its case, so the names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Replies, CastClientLaunchLimit,
                         ::testing::Values(LaunchLimitCase{"Unanswered", LaunchReply::Ignore, ""},
                                           LaunchLimitCase{"Refused", LaunchReply::Refuse, ""},
                                           LaunchLimitCase{"RefusedOverAnotherApp", LaunchReply::Refuse, "OTHERAPP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CastClient, StopDuringTheLaunchWaitEndsIt) {
  device.setScript([] {
    Script s;
    s.launch = LaunchReply::Ignore;
    return s;
  }());
  connect();
  auto launched = launchAsync();
  ASSERT_TRUE(device.waitForType("LAUNCH"));
  // The clock has not moved, so the launch can only end through the stop, and its error differs
  // from the one for a timeout.
  cast.stop();
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(launched.get(), "cast connection closed");
  cast.stop();
  EXPECT_TRUE(device.received("STOP").empty());
}

TEST_F(CastClient, StopAfterAFailedConnectSendsNothingAndReturnsAtOnce) {
  auto connected = connectToAStalledHandshake();
  // The dial's limit is 3 s on the manual clock; reaching it makes the stalled handshake fail.
  clock.advance(3s);
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  EXPECT_NE(connected.get(), "");
  auto stopped = std::async(std::launch::async, [&] { cast.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);  // the manual clock never moved
}

TEST_F(CastClient, StopDuringTheHandshakeEndsTheConnectAtOnce) {
  auto connected = connectToAStalledHandshake();
  // Confirms that the connect is inside the handshake, not still dialling, when the stop comes.
  ASSERT_GT(device.stalledBytes(), 0u);
  cast.stop();
  // The manual clock never reaches the dial's limit: only the stop can end the connect.
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  EXPECT_NE(connected.get(), "");
  EXPECT_TRUE(device.received("CONNECT").empty());
}

TEST_F(CastClient, VolumeGoesOutWithSixDecimalsAndComesBackFromStatus) {
  launch();
  EXPECT_EQ(cast.volumeLevel(), 1.0);
  cast.setVolume(0.4);
  ASSERT_TRUE(device.waitForType("SET_VOLUME"));
  const Message sv = device.received("SET_VOLUME")[0];
  EXPECT_EQ(sv.destination, "receiver-0");
  // Checked as text because parsed JSON cannot tell 0.400000 from 0.4.
  EXPECT_EQ(sv.payload, R"({"type":"SET_VOLUME","requestId":2,"volume":{"level":0.400000}})");
  EXPECT_EQ(device.volume(), 0.4);

  struct Row {
    std::optional<double> level;
    double expected;
  };
  // The order matters: the row without a level follows 0.25, so a client that kept its last value
  // would report 0.25 instead of 0.
  for (const Row& r : {Row{0.25, 0.25}, Row{std::nullopt, 0.0}, Row{0.0, 0.0}, Row{1.0, 1.0}}) {
    Script s;
    s.volume = r.level;
    device.setScript(s);
    statusTakenIn();
    EXPECT_EQ(cast.volumeLevel(), r.expected) << (r.level ? *r.level : -1);
  }
}

TEST_F(CastClient, LoadCarriesAComputerNameWithControlCharacters) {
  launch();
  const std::string title = std::string("Desk\x07\x1b\x01 \"quoted\" \\ <b>&");
  ASSERT_EQ(cast.load("http://192.0.2.7:4000/live.m3u8", "application/vnd.apple.mpegurl", "LIVE", title), "");
  ASSERT_TRUE(device.waitForType("LOAD"));
  const Message load = device.received("LOAD")[0];
  EXPECT_EQ(load.ns, FakeCastDevice::kNsMedia);
  EXPECT_EQ(load.destination, "transport-1");
  // The title is patched in after parsing, so the expected text needs no hand-written escapes.
  // Comparing parsed JSON leaves key order and escaping style out of it.
  EXPECT_EQ(load.json, nlohmann::json::parse(R"({"type":"LOAD","requestId":2,"autoplay":true,"currentTime":0,
      "media":{"contentId":"http://192.0.2.7:4000/live.m3u8","streamType":"LIVE",
      "contentType":"application/vnd.apple.mpegurl","metadata":{"metadataType":0,"title":"TITLE"}}})")
                           .patch({{{"op", "replace"}, {"path", "/media/metadata/title"}, {"value", title}}}));
  EXPECT_EQ(device.loadedUrl(), "http://192.0.2.7:4000/live.m3u8");
  cast.mediaGetStatus();
  // The logged reply with id 3 shows that the request reached the device and was answered, so its
  // list can be read now.
  ASSERT_TRUE(log.waitFor("[media] {\"requestId\":3,"));
  const auto gs = toTransport("GET_STATUS");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].payload, R"({"type":"GET_STATUS","requestId":3})");
}

TEST_F(CastClient, CustomMessagesBothWays) {
  launch();
  ASSERT_EQ(
      cast.sendCustom(
          {{"kind", "offer"}, {"token", "t"}, {"data", {{"type", "offer"}, {"sdp", "v=0"}}}, {"computer", "desk"}}),
      "");
  // nlohmann::json sorts object keys, so the text is alphabetical whatever order the initialiser
  // used.
  const std::string text = R"({"computer":"desk","data":{"sdp":"v=0","type":"offer"},"kind":"offer","token":"t"})";
  ASSERT_TRUE(device.waitFor([](const std::vector<Message>& ms) { return !ms.empty() && ms.back().ns == kNsApp; }));
  EXPECT_EQ(device.received().back().payload, text);
  EXPECT_EQ(device.received().back().destination, "transport-1");
  EXPECT_EQ(log.count("[cast->] ns=" + std::string(kNsApp) + " dst=transport-1 len=" + std::to_string(text.size())),
            1u);

  // Of these five, the array is no JSON object and one message is in another namespace, so three
  // reach the callback. Messages are handled in order: once "last" is in, the two to be dropped
  // have been passed over, and a count of exactly 3 is conclusive.
  device.sendCustom(kNsApp, {{"kind", "ready"}});
  device.sendRaw(FakeCastDevice::frame(kNsApp, "transport-1", "sender-0", "[1]"));
  device.send("urn:x-cast:some.other", "transport-1", "sender-0", {{"kind", "elsewhere"}});
  device.sendCustom(kNsApp, {{"kind", "answer"}, {"data", {{"sdp", "v=0"}}}});
  device.sendCustom(kNsApp, {{"kind", "last"}});
  ASSERT_TRUE(waitCustom(3));
  std::lock_guard lk(customMu);
  ASSERT_EQ(custom.size(), 3u);
  EXPECT_EQ(custom[0], nlohmann::json({{"kind", "ready"}}));
  EXPECT_EQ(custom[1], nlohmann::json({{"kind", "answer"}, {"data", {{"sdp", "v=0"}}}}));
}

TEST_F(CastClient, LongPayloadsAreLoggedByLengthAndTheirFirst400Bytes) {
  launch();
  for (size_t size : {400u, 401u}) {
    nlohmann::json p = {{"type", "MEDIA_STATUS"}, {"pad", ""}};
    // With an empty pad the dump's size is the fixed overhead, and each z adds one byte, so the
    // text comes out at exactly 400 or 401 bytes.
    p["pad"] = std::string(size - p.dump().size(), 'z');
    const std::string text = p.dump();
    ASSERT_EQ(text.size(), size);
    device.send(FakeCastDevice::kNsMedia, "transport-1", "sender-0", p);
    const std::string ns = "[cast<-] ns=urn:x-cast:com.google.cast.media ";
    if (size == 400) {
      EXPECT_TRUE(log.waitFor(ns + text));
    } else {
      EXPECT_TRUE(log.waitFor(ns + "len=401 " + text.substr(0, 400) + "…"));
      EXPECT_EQ(log.count(ns + "len=401 " + text.substr(0, 400) + "…"), 1u);
    }
    // The [media] line carries the whole payload at both sizes; the cut applies to the [cast<-]
    // line.
    EXPECT_TRUE(log.waitFor("[media] " + text));
  }
}

}  // namespace

namespace {

// Absent or null parts are accepted and read as empty, and unknown keys are ignored, but a known
// field of the wrong type makes the parser refuse the whole message.
TEST(CastReceiverStatus, ReadsVolumeAndApplicationsAndRefusesWrongTypes) {
  struct Row {
    const char* payload;
    bool ok;
    std::optional<double> level;
    // Like level, compared only when ok is true.
    size_t apps;
  };
  const std::vector<Row> rows = {
      {R"({"type":"RECEIVER_STATUS","status":{"volume":{"level":0.5,"muted":true},"applications":[
          {"appId":"A","transportId":"t","sessionId":"s","statusText":"Ready","extra":1},{"appId":"B"}]}})",
       true, 0.5, 2},
      {R"({"type":"RECEIVER_STATUS","status":{"applications":[]}})", true, std::nullopt, 0},
      {R"({"type":"RECEIVER_STATUS","status":{"volume":{"level":null}}})", true, std::nullopt, 0},
      {R"({"type":"LAUNCH_ERROR","reason":"NOT_FOUND"})", true, std::nullopt, 0},
      {R"({"type":"RECEIVER_STATUS","status":{"volume":{"level":"loud"}}})", false, std::nullopt, 0},
      {R"({"type":"RECEIVER_STATUS","status":{"applications":{"appId":"A"}}})", false, std::nullopt, 0},
      {R"({"type":"RECEIVER_STATUS","status":{"applications":[{"appId":7}]}})", false, std::nullopt, 0},
      {R"({"type":"RECEIVER_STATUS","status":[]})", false, std::nullopt, 0},
      {R"({"type":1})", false, std::nullopt, 0},
      {R"([{"type":"RECEIVER_STATUS"}])", false, std::nullopt, 0},
      {"not json", false, std::nullopt, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.payload);
    const auto rs = parseReceiverStatus(r.payload);
    ASSERT_EQ(rs.has_value(), r.ok);
    // A refused payload has no fields to compare.
    if (!rs) continue;
    EXPECT_EQ(rs->volumeLevel, r.level);
    EXPECT_EQ(rs->applications.size(), r.apps);
  }
  const auto rs = parseReceiverStatus(rows[0].payload);
  EXPECT_EQ(rs->muted, true);
  EXPECT_EQ(rs->applications[0].transportId, "t");
  EXPECT_EQ(rs->applications[0].statusText, "Ready");
  EXPECT_EQ(rs->applications[1].appId, "B");
  // The second application has only an appId; a missing string reads as empty, which is how a
  // client can tell that an application has no transport yet.
  EXPECT_EQ(rs->applications[1].transportId, "");
}

}  // namespace
