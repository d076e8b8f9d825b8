// The cast handler's start decisions, signalling relay and owner grace, against a fake link, a fake network
// of receivers, a session whose desktop is doubled and, for direct casts, the scripted stand-in sidecar with
// doubled media stages, on the manual clock.
#include "server/handlers/cast_handler.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <vector>

#include "cast/cast_fakes.h"
#include "cast/direct/direct_cast_fakes.h"
#include "desktop/injector.h"
#include "protocol/host_log.h"
#include "server/host_state.h"
#include "support/fake_phone.h"
#include "support/manual_clock.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

// The screen may be captured (until a test takes it away); nothing else is granted.
class ScreenGrant : public NoGrants {
 public:
  bool canCaptureScreen() override { return screen; }
  bool screen = true;
};

const QString kCastType = QStringLiteral("_googlecast._tcp");
const QString kAirPlayType = QStringLiteral("_airplay._tcp");

class CastHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    CastHandler::Deps deps;
    media.fill(deps.direct, dir.file("cast.log"));
    // Set after media.fill, so these values stand whatever it put into the same structure.
    deps.direct.mainDisplaySize = [] { return std::optional<QSize>(QSize(1920, 1080)); };
    deps.direct.receiverAppID = QStringLiteral("ABCD1234");
    handler =
        std::make_unique<CastHandler>(phone, state, injector, *desktop, QStringLiteral("test box"), std::move(deps));
    // The phone's scan starts discovery; the network then shows one receiver of each kind.
    handler->handle(InputEvent::CastScanSub{});
    // The browseServices double stores this callback when the handler begins to browse, so it can
    // be called only after the scan request above.
    results(kAirPlayType, {platform::FoundService{
                              "Bedroom", {{"deviceid", "AA:BB"}, {"model", "AppleTV5,3"}}, {"10.0.0.8"}, 7000, {}}});
    // Attic is listed without an address or port, as a receiver whose lookup timed out; a cast to
    // it has to take both from the request.
    results(kCastType,
            {platform::FoundService{"Den TV", {{"id", "c1"}, {"fn", "Den TV"}, {"ca", "5"}}, {"10.0.0.5"}, 8009, {}},
             platform::FoundService{"Attic", {{"id", "c2"}, {"fn", "Attic"}, {"ca", "5"}}, {}, 0, "timed out"}});
    // Lets the work queued by discovery finish and then drops its messages, so a test sees only
    // what its own steps send.
    clock.clock.runPending();
    phone.sent.clear();
  }
  void TearDown() override {
    // The handler goes first, so that whatever it logs while shutting down still belongs to the
    // temporary file. The flush then completes that file before the path changes and the directory
    // is removed.
    handler.reset();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  // Looks the id up in the discovery snapshot instead of assuming how one is formed. ADD_FAILURE
  // does not end the test, so a caller goes on with an empty id.
  QString airplayId() const {
    for (const auto& v : handler->discovery().snapshot()) {
      if (v.toObject()["type"] == QLatin1String("airplay")) return v.toObject()["id"].toString();
    }
    ADD_FAILURE() << "no AirPlay receiver listed";
    return {};
  }
  // Every request carries the id r1, which the tests look for in the replies. Running the pending
  // work afterwards lets the immediate messages arrive without advancing the time.
  void start(const QString& id, const QString& type, std::optional<QString> addr = {}, std::optional<int64_t> port = {},
             bool force = false) {
    handler->startCast(QStringLiteral("r1"), id, type, addr, port, true, QStringLiteral("auto"), force);
    clock.clock.runPending();
  }
  // Returns copies in the order sent, so a result stays usable after phone.sent is cleared.
  std::vector<QJsonObject> ofType(const char* t) const {
    std::vector<QJsonObject> out;
    for (const auto& m : phone.sent) {
      if (m["t"] == QLatin1String(t)) out.push_back(m);
    }
    return out;
  }

  QStringList controlLines() const { return sidecar.recordedLines("control"); }
  bool until(const std::function<bool()>& pred) { return StandInSidecar::until(clock.clock, pred); }

  TempDir dir;
  StandInSidecar sidecar;
  base::ScopedManualClock clock;
  ScreenGrant grants;
  FakeTree tree;  // no mirroring menu, as on a Linux desktop
  // The initializer borrows grants and tree, so both must be declared above it, and the injector
  // below needs the finished desktop. results may come later, since it is touched only once
  // browsing starts.
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.grants = fakes::borrow(grants);
    b.accessibility = fakes::borrow(tree);
    // A later browse replaces the stored callback. The returned browser does nothing by itself;
    // the test plays the network by calling results.
    b.browseServices = [this](const QStringList&, platform::ServiceBrowser::Results r) {
      results = std::move(r);
      return std::make_unique<platform::ServiceBrowser>();
    };
  });
  FakeMedia media;
  FakePhone phone;
  HostState state;
  fakes::InertSink sink;
  Injector injector{sink, desktop->displays()};
  platform::ServiceBrowser::Results results;
  std::unique_ptr<CastHandler> handler;
};

TEST_F(CastHandlerTest, StartsOnlyWhatThisHostCanCastAndSaysWhyOtherwise) {
  struct Case {
    const char* name;
    // An empty id stands for the AirPlay receiver, whose id is looked up when the row runs.
    QString id, type;
    std::optional<QString> addr;
    std::optional<int64_t> port;
    const char* errCode;  // nullptr: the cast starts
    // A cast that starts: its path, and the target it casts to.
    const char* path;
    // An empty wantId leaves the target's id unchecked, as it is not known when the table is
    // built.
    QString wantId, wantName;
    std::optional<QString> wantAddr;
    std::optional<int> wantPort;
  };
  const Case cases[] = {
      {"AirPlay receiver on the network", {}, "airplay", {}, {}, nullptr, "native", {}, "Bedroom", "10.0.0.8", 7000},
      {"AirPlay receiver discovery does not know",
       "nope",
       "airplay",
       "10.0.0.9",
       7000,
       "unreachable",
       nullptr,
       {},
       {},
       {},
       {}},
      {"unknown Cast device without an address", "nope|cast", "cast", {}, {}, "unreachable", nullptr, {}, {}, {}, {}},
      {"unknown Cast device with an empty address",
       "nope|cast",
       "cast",
       "",
       8009,
       "unreachable",
       nullptr,
       {},
       {},
       {},
       {}},
      {"Cast device on the network", "c1", "cast", "10.0.0.99", 9000, nullptr, "direct", "c1", "Den TV", "10.0.0.5",
       8009},
      {"Cast device whose address discovery lost", "c2", "cast", "10.0.0.9", 8010, nullptr, "direct", "c2", "Attic",
       "10.0.0.9", 8010},
      {"unknown Cast device with an address", "x|cast", "cast", "10.0.0.7", 8009, nullptr, "direct", "x|cast", "TV",
       "10.0.0.7", 8009},
      {"a kind of display nobody casts to", "d1", "hdmi", {}, {}, "unsupported", nullptr, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone.sent.clear();
    start(c.id.isEmpty() ? airplayId() : c.id, c.type, c.addr, c.port);
    const auto errors = ofType("cast.err");
    if (c.errCode) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["code"], QLatin1String(c.errCode));
      EXPECT_EQ(errors[0]["rid"], QLatin1String("r1"));
      // A refusal must leave no half-started cast behind; the next row would otherwise be answered
      // as busy.
      EXPECT_TRUE(handler->session().isIdle());
      continue;
    }
    EXPECT_TRUE(errors.empty());
    // The phone that asked owns the cast and hears of it, the first status with the request's id.
    const auto ready = ofType("cast.ready");
    // Exactly one ready message is expected, while there may be several statuses, of which only
    // the first is checked for the request's id.
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["path"], QLatin1String(c.path));
    EXPECT_EQ(ready[0]["rid"], QLatin1String("r1"));
    ASSERT_FALSE(ofType("cast.status").empty());
    EXPECT_EQ(ofType("cast.status")[0]["rid"], QLatin1String("r1"));
    const auto& target = handler->session().target();
    ASSERT_TRUE(target);
    if (!c.wantId.isEmpty()) {
      EXPECT_EQ(target->id, c.wantId);
    }
    EXPECT_EQ(target->type, c.type);
    EXPECT_EQ(target->name, c.wantName);
    EXPECT_EQ(target->addr, c.wantAddr);
    EXPECT_EQ(target->port, c.wantPort);
    EXPECT_EQ(state.castTargetName(), c.wantName);
    // Back to idle, since the rows share one handler and a start during a cast is refused.
    handler->session().stop();
  }
}

TEST_F(CastHandlerTest, SignallingReachesTheSidecarOnlyWithTheRunningCastsSidAndToken) {
  StandInSidecar::script("wait:control:\"volume\"");
  start("c1", "cast");
  const auto ready = ofType("cast.ready");
  ASSERT_EQ(ready.size(), 1u);
  const QString sid = ready[0]["sid"].toString(), token = ready[0]["token"].toString();
  // The forged token below relies on this length: its first 42 characters plus one more keep the
  // size right and alter only the end.
  ASSERT_EQ(token.size(), 43);
  // The mark travels inside the data, so that each message can be recognised in what the sidecar
  // received.
  auto sig = [&](QString s, QString t, QString kind, const char* mark) {
    handler->handle(InputEvent::CastSig{s, t, kind, QJsonObject{{"mark", mark}}});
  };
  // Each of the first four messages breaks one condition and keeps the others right, so every
  // check is tried alone: token, sid, kind and a missing token.
  sig(sid, token.left(42) + "x", "answer", "bad token");
  sig("s00000000", token, "answer", "bad sid");
  sig(sid, token, "offer", "bad kind");
  sig(sid, "", "answer", "no token");
  sig(sid, token, "answer", "good answer");
  sig(sid, token, "ice", "good candidate");
  // Sent last, as a marker: once its line has been recorded, an earlier message that is absent was
  // dropped and is not just late. The level 1.7 is above the range and arrives as 1.
  handler->handle(InputEvent::CastVolume{QString(), 1.7});
  ASSERT_TRUE(until([&] { return controlLines().filter("volume").size() == 1; }));
  QStringList relayed;
  for (const QString& l : controlLines()) {
    const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
    // The start line opens the cast and is not one of the messages sent above, so it is left out
    // of the comparison.
    if (o["t"] == QLatin1String("start")) continue;
    relayed << o["t"].toString() + " " +
                   (o.contains("level") ? QString::number(o["level"].toDouble())
                                        : o["data"].toObject()["mark"].toString());
  }
  // The whole list is compared in order, so a forged message that got through fails the test just
  // as a lost one does.
  EXPECT_EQ(relayed, (QStringList{"answer good answer", "ice good candidate", "volume 1"}));
}

TEST_F(CastHandlerTest, SignallingNeedsATokenThatIsSetAndNotEmpty) {
  struct Case {
    const char* name;
    // What the running cast holds. The sid is nullopt when there is no cast, and the token is
    // nullopt for a kind of cast that has none.
    std::optional<QString> sid, token;
    InputEvent::CastSig msg;
    bool accepted;
  };
  // As long as a real token, so the row with 43 B's differs in content alone and the prefix row
  // tests the length.
  const QString tok(43, QLatin1Char('A'));
  const Case cases[] = {
      {"the running cast's sid and token", "s1", tok, {"s1", tok, "answer", {}}, true},
      {"a candidate", "s1", tok, {"s1", tok, "ice", {}}, true},
      {"an offer is the sidecar's to make", "s1", tok, {"s1", tok, "offer", {}}, false},
      {"another sid", "s1", tok, {"s2", tok, "answer", {}}, false},
      {"no cast", std::nullopt, tok, {"s1", tok, "answer", {}}, false},
      {"another token", "s1", tok, {"s1", QString(43, QLatin1Char('B')), "answer", {}}, false},
      {"the token's prefix", "s1", tok, {"s1", tok.left(42), "answer", {}}, false},
      {"no token: a cast of another kind", "s1", std::nullopt, {"s1", "", "answer", {}}, false},
      {"an empty token matches nothing, not even an empty one", "s1", QString(), {"s1", "", "answer", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last row the optional is set but holds a null QString, which Qt compares equal to an
    // empty string. Equality alone would accept that message, so emptiness has to be ruled out
    // separately.
    EXPECT_EQ(CastHandler::acceptsSig(c.msg, c.sid, c.token), c.accepted);
  }
}

TEST_F(CastHandlerTest, ASecondStartIsRefusedAsBusyUnlessForced) {
  start(airplayId(), "airplay");
  // A copy, so it still names the first cast after the forced start has replaced it.
  const auto sid = handler->session().sid();
  ASSERT_TRUE(sid);

  phone.sent.clear();
  start(airplayId(), "airplay");
  auto errors = ofType("cast.err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], QLatin1String("busy"));
  // The error describes the cast that is running, by its sid and target name, and not the request
  // that was refused.
  EXPECT_EQ(errors[0]["sid"], *sid);
  EXPECT_EQ(errors[0]["target"], QLatin1String("Bedroom"));
  // Being refused must not disturb the running cast.
  EXPECT_EQ(handler->session().sid(), sid);

  phone.sent.clear();
  start(airplayId(), "airplay", {}, {}, true);
  // Guards the two indexed reads below; further messages of the new cast may follow them.
  ASSERT_GE(phone.sent.size(), 2u);
  // The old cast's end reaches the phone before the new cast's first status.
  EXPECT_EQ(phone.sent[0]["state"], QLatin1String("stopped"));
  EXPECT_EQ(phone.sent[0]["sid"], *sid);
  EXPECT_EQ(phone.sent[1]["stage"], QLatin1String("resolving"));
  EXPECT_NE(handler->session().sid(), sid);
}

TEST_F(CastHandlerTest, ACastOutlivesItsPhoneForTheGraceOnly) {
  struct Case {
    const char* name;
    bool reconnects;      // a phone opens a session within the grace
    bool connectedAt90s;  // a connection whose session has not opened stands when the grace ends
    bool stillCasting;    // at 91 s
    bool castingAfter;    // 90 s after that connection has gone too
  };
  // Times count from the lost connection, with a grace of 90 s. The phone may return at 60 s, and
  // 31 s more reach 91 s, just past the end. By then the cast is over if nobody came, while a
  // returning phone keeps it for good.
  const Case cases[] = {
      {"nobody comes back", false, false, false, false},
      {"the phone comes back within the grace", true, false, true, true},
      // Such a connection is no phone yet: the grace waits again rather than ending in its favour.
      {"a connection without a session stands when the grace ends", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, because the row before leaves the phone disconnected or on another
    // connection number.
    phone.live = 7;
    phone.open = true;
    // A direct cast: it runs until stopped (an AirPlay start gives up by itself within these minutes).
    start("c1", "cast");
    ASSERT_FALSE(handler->session().isIdle());

    // Cleared before the call, so that the handler finds nobody connected when it hears of the
    // loss.
    phone.live = 0;
    handler->connectionLost();
    clock.clock.advanceSeconds(60);
    if (c.reconnects) {
      // A different number from the 7 that started the cast: ownership passes to whichever
      // connection opens a session in time.
      phone.live = 9;
      phone.sent.clear();
      handler->sessionOpened();
      clock.clock.runPending();
      // The returning phone did not ask for anything, so it has to be told of the running cast,
      // under the sid the cast already had.
      ASSERT_FALSE(ofType("cast.state").empty());
      EXPECT_EQ(ofType("cast.state")[0]["sid"], *handler->session().sid());
    }
    // Connected, but with no session, and sessionOpened is deliberately not called for it.
    if (c.connectedAt90s) phone.live = 11, phone.open = false;
    clock.clock.advanceSeconds(31);
    EXPECT_EQ(!handler->session().isIdle(), c.stillCasting);
    if (c.connectedAt90s) {
      // It is still there at the next end of the grace, then leaves; the loss of a connection that never
      // had a session is no phone leaving, so the server does not report it here.
      clock.clock.advanceSeconds(90);
      // This is 181 s. The grace ended at 90 s and again at 180 s, found the connection both times
      // and began anew, so the next end is at 270 s.
      EXPECT_FALSE(handler->session().isIdle());
      phone.live = 0;
    }
    // In the third row this reaches 272 s, past the end at 270 s with nobody connected, so the
    // cast stops. For the phone that came back it shows that no earlier timer was left to end its
    // cast.
    clock.clock.advanceSeconds(91);
    EXPECT_EQ(!handler->session().isIdle(), c.castingAfter);
    handler->session().stop();
  }
}

TEST_F(CastHandlerTest, BrowserStartTellsThePhoneOfAScreenGrantThatChanged) {
  // The screen grant is off, whatever the host last published.
  grants.screen = false;
  struct Case {
    const char* name;
    // The grant as the host last published it, which can lag behind what the desktop reports.
    bool trustedBefore;
    // The expected message types in order. A perms message comes first only when the published
    // value goes from true to false; the start is refused in both rows.
    std::vector<const char*> sent;
  } cases[] = {
      {"the grant was taken away", true, {"perms", "cast.err"}},
      {"the grant was already off", false, {"cast.err"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the clear, so a message caused by this change is not counted among those of the
    // start.
    state.setScreenRecordingTrusted(c.trustedBefore);
    phone.sent.clear();
    start(QStringLiteral("browser"), QStringLiteral("browser"));
    ASSERT_EQ(phone.sent.size(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(phone.sent[i]["t"], QLatin1String(c.sent[i]));
    // The refusal is the last message in both rows, so back() finds it with or without perms
    // before it.
    EXPECT_EQ(phone.sent.back()["code"], QLatin1String("noperm"));
    if (c.sent.size() == 2) {
      // The position is part of the check: the list has two entries and the screen grant is the
      // second.
      const QJsonArray items = phone.sent[0]["items"].toArray();
      ASSERT_EQ(items.size(), 2);
      EXPECT_EQ(items[1].toObject()["id"], QLatin1String("screen"));
      EXPECT_EQ(items[1].toObject()["granted"], false);
    }
  }
}

}  // namespace
