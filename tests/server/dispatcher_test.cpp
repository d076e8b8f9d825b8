// The dispatcher's gates against a fake link: what reaches a handler, what is answered, what lastEvent
// shows and what is logged, for each state of the connection.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/host_log.h"
#include "server/dispatcher.h"
#include "server/host_state.h"
#include "support/fake_phone.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using C = InputEvent::Case;

// Stands in for the real feature handlers. It records the kind of each event handed to it and does
// nothing else, so a test can tell from the length of seen whether a message passed the gates.
class Recorder : public MessageHandler {
 public:
  // Ping is left out because the tests expect the dispatcher to answer it without a handler. A new
  // table case with handled set to true needs its kind in this list.
  static constexpr Kind kKinds[] = {C::hello,        C::keyChar,  C::mouseMove, C::consumer, C::clipSet,
                                    C::clipFilePush, C::ovlTimer, C::tvPan,     C::openApp,  C::castScanSub};
  // The span points into a static array, so it stays valid however long the caller keeps it.
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override { seen.push_back(ev.kind()); }
  std::vector<C> seen;
};

// EXPECT_TRUE does not end the test, so text that fails to parse still has to yield an event. The
// Ping returned then keeps the caller running after the failure is recorded.
InputEvent parse(const char* json) {
  auto ev = InputEvent::parse(QByteArray(json));
  EXPECT_TRUE(ev) << json;
  return ev.value_or(InputEvent(InputEvent::Ping{}));
}

// The dispatcher is built from phone and state, so both must stay declared before it. Tests change
// those two directly to put the connection into the state they need.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    dispatcher.add(handler);
    // A phone that has just connected: no session, no hello yet.
    phone.open = false;
    phone.version = 0;
  }
  QString log() { return hostLogText(dir.file("host.log")); }

  TempDir dir;
  base::ScopedManualClock clock;
  FakePhone phone;
  HostState state;
  Dispatcher dispatcher{phone, state};
  Recorder handler;
};

// Each row sets up one connection state, dispatches one message and checks four results: the
// handler, lastEvent, the log and the reply. With the session open, clip.set at version 1 stops at
// "clipboard ignored (no v2 hello)", while at version 2 it is handled and shows "clipboard
// received".
TEST_F(DispatcherTest, GatesDecideWhatReachesTheHandler) {
  struct Case {
    const char* name;
    bool open;
    int64_t version;
    bool inputGranted;
    const char* message;
    bool handled;
    const char* lastEvent;  // what lastEvent shows afterwards ("—": unchanged)
    const char* logLine;    // a line the log must hold afterwards, or nullptr
  };
  // The input, clipboard and file rows before the session have version 2 and the input grant, so
  // the closed session is the only thing that can stop them.
  const Case cases[] = {
      // Before the session opens a phone may only introduce itself.
      {"hello before the session", false, 0, true, R"({"t":"hello","name":"Pixel","v":2})", true, "—", nullptr},
      {"ping before the session", false, 0, true, R"({"t":"ping"})", false, "—", nullptr},
      {"input before the session", false, 2, true, R"({"t":"key","c":"a"})", false, "—",
       "QL1: dropped a message from an unauthenticated connection"},
      {"clipboard before the session", false, 2, true, R"({"t":"clip.set","s":"x"})", false, "—",
       "QL1: dropped a message from an unauthenticated connection"},
      {"file before the session", false, 2, true, R"({"t":"clip.file.push","id":"1","name":"a","size":1})", false, "—",
       "QL1: dropped a message from an unauthenticated connection"},
      // A family a version 1 phone does not know waits for a v2 hello; others do not.
      {"clipboard without v2", true, 1, true, R"({"t":"clip.set","s":"x"})", false, "clipboard ignored (no v2 hello)",
       "clipboard ignored: no v2 hello on this connection"},
      {"cast without v2", true, 0, true, R"({"t":"cast.scan.sub"})", false, "cast ignored (no v2 hello)",
       "cast ignored: no v2 hello on this connection"},
      {"open without v2", true, 1, true, R"({"t":"open","app":"x"})", false, "open ignored (no v2 hello)", nullptr},
      {"clipboard with v2", true, 2, true, R"({"t":"clip.set","s":"x"})", true, "clipboard received", nullptr},
      {"file without v2", true, 1, true, R"({"t":"clip.file.push","id":"1","name":"a","size":1})", true, "—", nullptr},
      {"audience timer without v2", true, 1, true, R"({"t":"ovl.timer","on":true,"secs":60})", true, "audience timer",
       nullptr},
      {"pan without v2", true, 1, true, R"({"t":"tv.pan","dx":1,"dy":1})", true, "—", nullptr},
      {"open leaves lastEvent to its handler", true, 2, true, R"({"t":"open","app":"x"})", true, "—", nullptr},
      // Input is described, then dropped while this host may not post it.
      {"typing granted", true, 1, true, R"({"t":"key","c":"a"})", true, "typing",
       "input arriving (typing and pointer events are not logged)"},
      {"typing without the grant", true, 1, false, R"({"t":"key","c":"a"})", false, "typing",
       "input dropped: Accessibility is not granted to this build"},
      {"pointer without the grant", true, 2, false, R"({"t":"mm","dx":1,"dy":2})", false, "pointer",
       "input dropped: Accessibility is not granted to this build"},
      {"media key granted", true, 1, true, R"({"t":"cc","u":"playpause"})", true, "media playpause", "media playpause"},
      // Only the known usage words reach the log and the last event; the phone's other text does not.
      {"unknown media usage", true, 2, true, R"({"t":"cc","u":"media file:///etc/shadow"})", true, "media other",
       "media other"},
      {"media usage of another case", true, 2, true, R"({"t":"cc","u":"Mute"})", true, "media other", "media other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone.open = c.open;
    phone.version = c.version;
    state.setAccessibilityTrusted(c.inputGranted);
    // A known starting value, so that a row expecting the dash proves that the dispatcher left
    // lastEvent alone.
    state.setLastEvent(QStringLiteral("—"));
    handler.seen.clear();
    phone.sent.clear();
    // Starts a new connection for the dispatcher. Two rows in succession expect the same "input
    // dropped" line, which is written once per connection, so without this the second would not
    // find it.
    dispatcher.reset();
    const InputEvent ev = parse(c.message);
    dispatcher.dispatch(ev);
    EXPECT_EQ(handler.seen.size(), c.handled ? 1u : 0u);
    EXPECT_EQ(state.lastEvent(), QString::fromUtf8(c.lastEvent));
    // A null logLine means that the row makes no claim about the log, not that the log is empty.
    if (c.logLine) {
      EXPECT_TRUE(log().contains(QString::fromUtf8(c.logLine))) << log().toStdString();
    }
    // Matters for the "unknown media usage" row, whose usage text holds this word: the log may say
    // "media other" but must not repeat what the phone sent.
    EXPECT_FALSE(log().contains(QStringLiteral("shadow")));
    const bool ping = ev.kind() == C::ping;
    // Ping is the one message answered here, even before the session opens; dropped messages get
    // no reply. The assertion also guards the index into sent below.
    ASSERT_EQ(phone.sent.size(), ping ? 1u : 0u);
    if (ping) {
      EXPECT_EQ(phone.sent[0]["t"].toString(), QStringLiteral("pong"));
    }
    // The log is searched as a whole, so a line left by one row could satisfy the next.
    QFile::remove(dir.file("host.log"));
  }
}

TEST_F(DispatcherTest, InputNotesAreLoggedOncePerConnection) {
  phone.open = true;
  state.setAccessibilityTrusted(false);
  // The version is still 0 from SetUp, so this also shows that pointer input does not wait for a
  // v2 hello.
  for (int i = 0; i < 3; ++i) dispatcher.dispatch(parse(R"({"t":"mm","dx":1,"dy":1})"));
  EXPECT_EQ(log().count(QStringLiteral("input dropped: Accessibility is not granted to this build")), 1);
  // The arrival note is written even though the input is then dropped for lack of the grant.
  EXPECT_EQ(log().count(QStringLiteral("input arriving (typing and pointer events are not logged)")), 1);
  dispatcher.reset();  // a new connection
  dispatcher.dispatch(parse(R"({"t":"mm","dx":1,"dy":1})"));
  // The log is not removed in this test, so the counts add up over both connections: one note from
  // the first and one from the second.
  EXPECT_EQ(log().count(QStringLiteral("input dropped: Accessibility is not granted to this build")), 2);
  EXPECT_EQ(log().count(QStringLiteral("input arriving (typing and pointer events are not logged)")), 2);
  EXPECT_TRUE(handler.seen.empty());
}

}  // namespace
