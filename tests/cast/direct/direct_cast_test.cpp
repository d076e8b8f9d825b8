// The direct cast's orchestration: its picture and bitrates, and a whole cast run by the real sidecar bridge
// against the scripted stand-in sidecar, with the media stages doubled. The cast's own timers (the session's
// ticker, the fallback's pause, the bridge's stop grace) run on the manual clock; only what the child
// process does is waited for in real time.
#include "cast/direct/direct_cast.h"

#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <functional>
#include <vector>

#include "cast/cast_fakes.h"
#include "cast/direct/direct_cast_fakes.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

// The display's shape is kept while the quality bounds the size: 1512x982 on auto is scaled by
// 1200/982, so 1847.6 x 1200 becomes 1848x1200. Auto also enlarges a small display, whereas
// high_quality leaves 3024x1964 as it is. An unknown quality is treated as auto, and a missing or
// 0x0 display gives 1920x1200.
TEST(DirectCastPicture, SizeFollowsTheQualityAndTheMainDisplay) {
  struct Case {
    const char* quality;
    std::optional<QSize> display;
    QSize want;
  };
  // Both sides come out even and never reach zero here: 10000x10 scales to 1920 x 1.92 and ends as
  // 1920x2. In the 3840x2400 case the reduced 3640x2274 covers 228 x 143 = 32,604 macroblocks,
  // counting partly filled ones as whole.
  const Case cases[] = {
      {"auto", QSize(1512, 982), QSize(1848, 1200)},
      {"auto", QSize(1920, 1080), QSize(1920, 1080)},
      {"auto", QSize(1024, 768), QSize(1600, 1200)},
      {"auto", QSize(1080, 1920), QSize(674, 1200)},  // portrait: the height bounds it, the odd width drops
      {"whatever the phone says", QSize(1512, 982), QSize(1848, 1200)},
      {"low_latency", QSize(1920, 1080), QSize(1280, 720)},
      {"high_quality", QSize(5120, 2880), QSize(3840, 2160)},
      {"high_quality", QSize(3024, 1964), QSize(3024, 1964)},
      // 3686 x 2304 after the height cap is 33,264 macroblocks, over the level's budget
      {"high_quality", QSize(3840, 2400), QSize(3640, 2274)},
      {"high_quality", std::nullopt, QSize(1920, 1200)},
      {"auto", std::nullopt, QSize(1920, 1200)},
      {"auto", QSize(0, 0), QSize(1920, 1200)},
      {"auto", QSize(10000, 10), QSize(1920, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quality << " on "
                                    << (c.display
                                            ? QStringLiteral("%1x%2").arg(c.display->width()).arg(c.display->height())
                                            : QStringLiteral("no display"))
                                           .toStdString());
    EXPECT_EQ(DirectCast::pictureSize(QString::fromLatin1(c.quality), c.display), c.want);
  }
}

// Legacy overrides the quality: high_quality then starts and stays at 4 Mbps with the baseline
// profile instead of climbing from 8 towards 40. On low_latency the start equals the ceiling, so
// an estimate can only lower the rate.
TEST(DirectCastPicture, RatesByModeAndEstimatesWithinFloorAndCeiling) {
  struct Case {
    bool legacy;
    const char* quality;
    int64_t start, ceiling;
    bool baseline;
  };
  const Case cases[] = {
      {true, "high_quality", 4'000'000, 4'000'000, true},
      {false, "high_quality", 8'000'000, 40'000'000, false},
      {false, "low_latency", 6'000'000, 6'000'000, false},
      {false, "auto", 8'000'000, 12'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    const auto r = DirectCast::rates(c.legacy, QString::fromLatin1(c.quality));
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.ceiling, c.ceiling);
    EXPECT_EQ(r.baseline, c.baseline);
  }
}

// The fixture plays the cast's owner itself, so a real CastSession and DirectCast run against it
// with only the desktop and the media stages faked. Messages reach `sent` by two ways, the
// session's onFrame and DirectCast's send(), and both pass through sendTo. The media log outlives
// each make(), so its counts add up over all casts of a test.
class DirectCastTest : public ::testing::Test, public CastOwner {
 protected:
  using Id = DirectCast::ConnectionId;

  // The cast's owner: the phone on connection `live`.
  Id liveConnection() const override { return live; }
  void send(const QJsonObject& m, Id to) override { sendTo(m, to); }
  Id castOwner() const override { return owner; }
  void setCastOwner(Id o) override { owner = o; }
  void setLastEvent(const QString& t) override { lastEvent = t; }
  QString computerName() const override { return QStringLiteral("desk"); }
  bool refreshScreenRecording() override { return screenGranted; }
  std::optional<QString> lanAddress() const override { return std::nullopt; }

  void SetUp() override { HostLog::setPathForTesting(dir.file("host.log")); }
  // DirectCast was built on a reference to the session, so it has to go first. The log is flushed
  // before its path changes, while the temporary directory still exists.
  void TearDown() override {
    direct.reset();
    session.reset();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  static void script(const std::string& s) { StandInSidecar::script(s); }

  // The orchestration on a session whose desktop is doubled, sending to a phone on connection `live`.
  void make(QString appID = QStringLiteral("ABCD1234"), const std::function<void(DirectCast::Parts&)>& adjust = {}) {
    // To call this a second time in one test, reset direct and then session beforehand; otherwise
    // this assignment destroys the old session while the old DirectCast still refers to it.
    session = std::make_unique<CastSession>(*desktop);
    // A frame from the session goes to whoever owns the cast at that moment; with owner 0, meaning
    // nobody, it is dropped.
    session->onFrame = [this](const QJsonObject& m) {
      if (owner) sendTo(m, owner);
    };
    DirectCast::Parts h;
    // The display is read when DirectCast asks, so a test may change `display` after make().
    h.mainDisplaySize = [this] { return display; };
    h.receiverAppID = appID;
    media.fill(h, dir.file("cast.log"));
    // Runs after the fakes are in place, so a test can swap one out, as the real-encoder test
    // does.
    if (adjust) adjust(h);
    direct = std::make_unique<DirectCast>(*session, *this, *desktop, std::move(h));
  }
  void sendTo(const QJsonObject& m, Id to) {
    // Keeps only what the phone on the live connection would receive; a message addressed
    // elsewhere is lost without a trace, and a test sees that as a missing entry.
    if (to == live) sent.push_back(m);
  }
  void start(const QString& quality = QStringLiteral("auto"), bool forceHLS = false, bool audio = true) {
    direct->startDirectCast(QStringLiteral("r1"), target, audio, quality, forceHLS);
  }

  std::vector<QJsonObject> ofType(const char* t) const {
    std::vector<QJsonObject> out;
    for (const auto& m : sent) {
      if (m["t"] == QLatin1String(t)) out.push_back(m);
    }
    return out;
  }
  // Picks out the closing status of each cast, so its size tells how many casts have ended since
  // `sent` was last cleared.
  std::vector<QJsonObject> stopped() const {
    std::vector<QJsonObject> out;
    for (const auto& m : ofType("cast.status")) {
      if (m["state"] == QLatin1String("stopped")) out.push_back(m);
    }
    return out;
  }
  QStringList recordedLines(const char* name) const { return sidecar.recordedLines(name); }
  // The control record holds everything the sidecar was told. A line that is not valid JSON parses
  // to an empty object and is skipped here.
  std::vector<QJsonObject> startLines() const {
    std::vector<QJsonObject> out;
    for (const QString& l : recordedLines("control")) {
      const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
      if (o["t"] == QLatin1String("start")) out.push_back(o);
    }
    return out;
  }
  // Gives up after 2000 rounds of 5 ms, about ten seconds. It runs work that is already due but
  // does not move the manual clock, so a condition that depends on a timer must advance the clock
  // itself.
  bool until(const std::function<bool()>& pred) { return StandInSidecar::until(clock.clock, pred); }

  TempDir dir;
  StandInSidecar sidecar;
  base::ScopedManualClock clock;
  FakeTree tree;
  // Borrows `tree`, so it is declared after it and thereby destroyed before it.
  std::unique_ptr<platform::Desktop> desktop =
      fakes::desktop([&](fakes::Backends& b) { b.accessibility = fakes::borrow(tree); });
  FakeMedia media;
  std::unique_ptr<CastSession> session;
  std::unique_ptr<DirectCast> direct;
  CastSession::Target target{QStringLiteral("c1"), QStringLiteral("Den TV"), QStringLiteral("cast"),
                             QStringLiteral("10.0.0.5"), 8009};
  // The expected pictures below follow from this size: 1848x1200 on auto, 1232x800 on low_latency
  // and 1512 wide on high_quality.
  std::optional<QSize> display = QSize(1512, 982);
  bool screenGranted = true;
  Id live = 7, owner = 0;
  QString lastEvent;
  std::vector<QJsonObject> sent;
};

// An estimate is clamped on its way to setBitrate: 900 kbps is raised to the 1.5 Mbps floor, 5
// Mbps passes unchanged, and 50 Mbps is cut to 12 on auto but to 40 on high_quality.
TEST_F(DirectCastTest, BandwidthEstimatesReachTheEncoderBetweenFloorAndTheQualitysCeiling) {
  struct Case {
    const char* quality;
    int64_t bps, want;
  };
  const Case cases[] = {
      {"auto", 900'000, 1'500'000},          {"auto", 50'000'000, 12'000'000},
      {"auto", 5'000'000, 5'000'000},        {"high_quality", 50'000'000, 40'000'000},
      {"low_latency", 7'000'000, 6'000'000},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quality << " " << c.bps);
    media.log->bitrates.clear();
    // Must be set before start(), because the sidecar takes its script from the environment it is
    // launched with.
    script("emit:{\"t\":\"bwe\",\"bps\":" + std::to_string(c.bps) + "}");
    start(QString::fromLatin1(c.quality));
    ASSERT_TRUE(until([&] { return !media.log->bitrates.empty(); }));
    // Exactly one entry is expected: the starting rate travels in the encoder's configuration and
    // does not go through setBitrate.
    EXPECT_EQ(media.log->bitrates, std::vector<int64_t>{c.want});
    // Ends this cast so that the next case starts from an idle session; the same orchestration
    // serves all the cases.
    session->stop();
  }
}

// Follows one cast from start to stop. The script makes the sidecar send its offer and then wait
// for an answer on the control channel, so the test decides when the connection comes up and can
// look at the state before it.
TEST_F(DirectCastTest, NothingIsCapturedUntilTheSidecarIsConnectedThenMediaFlowsToIt) {
  make();
  script(
      "listen\nemit:{\"t\":\"offer\",\"data\":{\"sdp\":\"v=0\"}}\nwait:control:\"answer\"\n"
      "emit:{\"t\":\"state\",\"ice\":\"connected\"}");
  start();
  // The encoder is made inside start() itself, before the sidecar has said anything; only the
  // capture waits for the connection.
  ASSERT_EQ(media.log->encoders.size(), 1u);
  EXPECT_EQ(media.log->encoders[0].width, 1848);
  EXPECT_EQ(media.log->encoders[0].height, 1200);
  EXPECT_FALSE(media.log->encoders[0].legacy);
  EXPECT_EQ(media.log->encoders[0].bitrate, 8'000'000);
  EXPECT_EQ(lastEvent, QLatin1String("cast start (direct)"));
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("cast encode 1848x1200@30 high start 8 ceil 12 Mbps [auto]"));

  // The sidecar's offer goes to the phone that asked, under the cast's sid and token.
  ASSERT_TRUE(until([&] { return !ofType("cast.sig").empty(); }));
  const auto ready = ofType("cast.ready");
  ASSERT_EQ(ready.size(), 1u);
  const QJsonObject sig = ofType("cast.sig")[0];
  EXPECT_EQ(sig["sid"], ready[0]["sid"]);
  EXPECT_EQ(sig["token"], ready[0]["token"]);
  EXPECT_EQ(sig["token"].toString().size(), 43);
  EXPECT_EQ(sig["kind"], QLatin1String("offer"));
  EXPECT_EQ(sig["data"].toObject()["sdp"], QLatin1String("v=0"));
  ASSERT_TRUE(until([&] { return startLines().size() == 1; }));
  EXPECT_EQ(startLines()[0]["token"], ready[0]["token"]);
  EXPECT_EQ(startLines()[0]["appID"], QLatin1String("ABCD1234"));
  EXPECT_EQ(startLines()[0]["castHost"], QLatin1String("10.0.0.5"));
  EXPECT_FALSE(startLines()[0].contains("hls"));

  clock.clock.advanceSeconds(2);  // the session ticks while it waits
  EXPECT_TRUE(media.screen->starts.empty());
  EXPECT_EQ(media.sound->starts, 0);
  // push() returns false because no handler has been installed, which shows again that the capture
  // was not started.
  EXPECT_FALSE(media.screen->push());
  EXPECT_EQ(media.log->frames(), 0);
  EXPECT_EQ(session->state(), CastSession::State::starting(QStringLiteral("connecting")));

  // Stands in for the phone's reply. It releases the script's wait, and the sidecar then reports
  // that it is connected.
  direct->bridge()->sendControl(QJsonObject{{"t", "answer"}, {"data", QJsonObject{{"sdp", "a"}}}});
  ASSERT_TRUE(until([&] { return !media.screen->starts.empty(); }));
  EXPECT_EQ(session->state(), CastSession::State::casting());
  EXPECT_EQ(media.screen->starts, std::vector<QSize>{QSize(1848, 1200)});
  ASSERT_TRUE(media.screen->push());
  EXPECT_EQ(media.log->frames(), 1);

  // Access units and sound reach the sidecar's media socket.
  ASSERT_TRUE(media.log->accessUnits);
  media.log->accessUnits(QByteArray(100, 'v'), 33'333);
  ASSERT_TRUE(media.sound->push(3840));
  // Outside HLS the sound goes to the sidecar as it was captured, so the AAC encoder is never
  // started.
  EXPECT_EQ(media.log->aacStarts, 0);
  ASSERT_TRUE(until([&] { return recordedLines("frames").size() == 2; }));
  // Each recorded line gives the kind, the time and the number of bytes: kind 1 is video and kind
  // 2 unencoded sound. An HLS cast's AAC arrives as kind 3.
  EXPECT_EQ(recordedLines("frames"), (QStringList{"1 33333 100", "2 0 3840"}));

  // Stopping the session has to take everything down with it: the encoder, both captures, the
  // bridge and the token. These are checked at once, while the sidecar's own record of the stop is
  // written by another process and has to be waited for.
  session->stop();
  EXPECT_EQ(media.log->encoderStops, 1);
  EXPECT_FALSE(media.screen->handler);
  EXPECT_FALSE(media.sound->handler);
  EXPECT_FALSE(direct->bridge());
  EXPECT_FALSE(direct->castToken());
  ASSERT_TRUE(until([&] { return recordedLines("control").filter("\"stop\"").size() == 1; }));
}

TEST_F(DirectCastTest, AConnectedReportAfterTheCastStoppedStartsNothing) {
  make();
  script("listen\nemit:{\"t\":\"state\",\"ice\":\"connected\"}");
  start();
  // Holds its own reference, since DirectCast lets go of the bridge when the cast stops.
  const auto bridge = direct->bridge();
  // The bridge connects to the media socket just before it reports: once the stand-in has accepted and
  // the bridge's queue is idle, the report waits on the main queue.
  for (int i = 0; i < 2000 && recordedLines("accepts").empty(); ++i) ::usleep(5000);
  // The wait above uses a bare sleep on purpose: until() would run the main queue and deliver the
  // report before the stop, and the case would no longer be tested.
  ASSERT_FALSE(recordedLines("accepts").empty());
  bridge->drainForTesting();
  // Stop first, then run the queue: the late report now finds a cast that is over and must start
  // neither the screen nor the sound.
  session->stop();
  clock.clock.runPending();
  EXPECT_TRUE(media.screen->starts.empty());
  EXPECT_EQ(media.sound->starts, 0);
  EXPECT_TRUE(session->isIdle());
  EXPECT_EQ(stopped().size(), 1u);
}

// The first cast ends with a stopped status and no error, because a second attempt follows by
// itself. That attempt is a full new cast with its own sid and token, but it answers the same
// request id and keeps the quality the phone asked for.
TEST_F(DirectCastTest, AReceiverThatWillNotLaunchFallsBackToHLSOnTheDefaultMediaReceiver) {
  make();
  script("emit:{\"t\":\"reachfail\",\"msg\":\"launch\"}");
  start(QStringLiteral("high_quality"));
  const QString firstSid = ofType("cast.ready").at(0)["sid"].toString();
  const QString firstToken = ofType("cast.ready").at(0)["token"].toString();
  ASSERT_TRUE(until([&] { return session->isIdle(); }));
  ASSERT_EQ(stopped().size(), 1u);
  EXPECT_EQ(stopped()[0]["sid"], firstSid);
  EXPECT_TRUE(ofType("cast.err").empty());
  EXPECT_EQ(lastEvent, QLatin1String("cast fallback (HLS)"));
  EXPECT_TRUE(
      hostLogText(dir.file("host.log")).contains("cast: custom receiver wouldn't launch — falling back to HLS"));

  // The HLS cast connects and plays its sound as AAC.
  script("listen\nemit:{\"t\":\"state\",\"ice\":\"connected\"}");
  // The fallback waits one second. At 0.9 s there is still only the first cast.ready, and the
  // remaining 0.1 s brings the second. The new script is already set by then, since the second
  // sidecar is launched in this step.
  clock.clock.advanceSeconds(0.9);
  EXPECT_EQ(ofType("cast.ready").size(), 1u);
  clock.clock.advanceSeconds(0.1);
  ASSERT_EQ(ofType("cast.ready").size(), 2u);
  const QJsonObject ready = ofType("cast.ready")[1];
  EXPECT_EQ(ready["rid"], QLatin1String("r1"));
  EXPECT_NE(ready["sid"], firstSid);
  EXPECT_NE(ready["token"], firstToken);
  EXPECT_EQ(lastEvent, QLatin1String("cast start (direct)"));
  // The first sidecar may be ended before it has recorded anything; the new one's line carries the new token.
  auto lineOf = [&](const QJsonValue& token) -> std::optional<QJsonObject> {
    for (const QJsonObject& l : startLines()) {
      if (l["token"] == token) return l;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(until([&] { return lineOf(ready["token"]).has_value(); }));
  const QJsonObject line = *lineOf(ready["token"]);
  EXPECT_EQ(line["hls"], true);
  EXPECT_EQ(line["legacy"], true);
  // Google's default media receiver replaces the configured ABCD1234, the receiver that would not
  // launch.
  EXPECT_EQ(line["appID"], QLatin1String("CC1AD845"));
  ASSERT_EQ(media.log->encoders.size(), 2u);
  EXPECT_TRUE(media.log->encoders[1].legacy);
  // HLS fixes the rate at 4 Mbps even though the quality is still high_quality, which otherwise
  // starts at 8.
  EXPECT_EQ(media.log->encoders[1].bitrate, 4'000'000);
  EXPECT_EQ(media.log->encoders[1].width, 1512);  // the quality is kept: the display's own size

  ASSERT_TRUE(until([&] { return session->state() == CastSession::State::casting(); }));
  EXPECT_EQ(media.log->aacStarts, 1);
  ASSERT_TRUE(media.sound->push(4096));
  // The captured chunk goes into the AAC encoder. The fake encoder produces nothing by itself, so
  // the test calls its frame handler below with a made-up frame of 371 bytes.
  EXPECT_EQ(media.log->aacFed, std::vector<int>{4096});
  ASSERT_TRUE(media.log->aacFrames);
  media.log->aacFrames(QByteArray(371, 'a'));
  ASSERT_TRUE(until([&] { return !recordedLines("frames").empty(); }));
  // A single line of kind 3 and none of kind 2: the unencoded chunk pushed above was not sent as
  // well.
  EXPECT_EQ(recordedLines("frames"), QStringList{"3 0 371"});
}

TEST_F(DirectCastTest, ReceiverFailuresEndTheCastWithTheirTextOrFallBackOnce) {
  const QString receiverText = QStringLiteral(
      "That TV couldn't start the Quillora receiver yet — if you just registered it, give it a few minutes and "
      "reboot the TV, then try again.");
  const QString reachText = QStringLiteral(
      "This computer can't reach that TV — make sure the TV and this computer are on the same Wi-Fi (not a guest "
      "network or VPN).");
  struct Case {
    const char* name;
    std::string reachfail;  // the event line's msg member, as the sidecar writes it
    bool forceHLS;
    int casts;     // cast.ready messages in all
    QString text;  // the one error's message
  };
  // The reason decides the path. With connect, or no reason at all, the cast ends at once with the
  // reach text. With launch or noanswer a normal cast tries HLS once, and a cast that is already
  // HLS ends with the receiver text.
  const Case cases[] = {
      {"cannot connect", ",\"msg\":\"connect\"", false, 1, reachText},
      {"no reason", "", false, 1, reachText},
      {"launch on the HLS start", ",\"msg\":\"launch\"", true, 1, receiverText},
      // The fallback's own start fails the same way: the receiver text, and no further fallback.
      {"no answer, on the first start and on the fallback", ",\"msg\":\"noanswer\"", false, 2, receiverText},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    script("emit:{\"t\":\"reachfail\"" + c.reachfail + "}");
    start(QStringLiteral("auto"), c.forceHLS);
    ASSERT_TRUE(until([&] {
      // The fallback's one-second pause runs on the manual clock, which until() does not move. At
      // 0.05 s a round the pause is over after about twenty rounds.
      clock.clock.advanceSeconds(0.05);  // through the fallback's pause, when there is one
      return !ofType("cast.err").empty();
    }));
    // Goes well past another pause, so that a second fallback, if one were scheduled, would show
    // up as an extra cast.ready.
    clock.clock.advanceSeconds(3);
    clock.clock.runPending();
    EXPECT_EQ(ofType("cast.ready").size(), size_t(c.casts));
    const auto errs = ofType("cast.err");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["code"], QLatin1String("host_unreachable"));
    EXPECT_EQ(errs[0]["msg"], c.text);
    // When there was a fallback, the error belongs to that later cast; the first one only reports
    // that it stopped.
    EXPECT_EQ(errs[0]["sid"], ofType("cast.ready").back()["sid"]);
    // The error comes before the cast's stopped status.
    EXPECT_EQ(sent.back()["state"], QLatin1String("stopped"));
    EXPECT_EQ(stopped().size(), size_t(c.casts));
    EXPECT_TRUE(session->isIdle());
  }
}

// When the pause ends, the fallback has to notice that the session is in use again. Without that
// check it would disturb the browser cast the phone chose in the meantime.
TEST_F(DirectCastTest, TheFallbackLeavesAloneACastThePhoneStartedDuringItsPause) {
  make();
  script("emit:{\"t\":\"reachfail\",\"msg\":\"launch\"}");
  start();
  ASSERT_TRUE(until([&] { return session->isIdle(); }));
  session->startBrowser(QStringLiteral("r2"), QStringLiteral("http://10.0.0.2:1/c/t"), QStringLiteral("1234"),
                        QStringLiteral("t"), true, QStringLiteral("auto"));
  const auto sid = session->sid();
  // Past the one-second pause, so the fallback has had its turn. The single encoder is the one
  // from the first cast, and the last event would read \"cast start (direct)\" had another been
  // started.
  clock.clock.advanceSeconds(1.5);
  EXPECT_EQ(session->sid(), sid);
  EXPECT_EQ(session->kind(), CastSession::Kind::browser);
  EXPECT_EQ(media.log->encoders.size(), 1u);
  EXPECT_EQ(lastEvent, QLatin1String("cast fallback (HLS)"));
}

// The exit code alone does not settle the reason: a sidecar that exits with 0 counts as failed if
// its last state was \"failed\", and as ended by the user if it was \"closed\". In each case the
// phone gets one stopped status and no cast.err.
TEST_F(DirectCastTest, TheSidecarEndingByItselfStopsTheCastAndSaysWhetherItFailed) {
  struct Case {
    const char* name;
    std::string script;
    bool kill;  // the test kills the sidecar once it runs
    const char* reason;
  };
  const Case cases[] = {
      {"non-zero exit", "exit:3", false, "failed"},
      {"connection failed", "emit:{\"t\":\"state\",\"ice\":\"failed\"}\nexit:0", false, "failed"},
      {"killed", "wait:stop", true, "failed"},
      {"receiver closed the session", "emit:{\"t\":\"state\",\"ice\":\"closed\"}\nexit:0", false, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old objects go in this order before make() builds new ones, since DirectCast refers to the
    // session.
    direct.reset();
    session.reset();
    sent.clear();
    // The file remains from the previous case. Left in place, it would satisfy the wait for a pid
    // at once, and the kill would go to a process that has already ended.
    QFile::remove(sidecar.records.file("pid"));
    make();
    // The log counts stops over all the cases, so only the increase by one is compared.
    const int encoderStops = media.log->encoderStops;
    script(c.script);
    start();
    if (c.kill) {
      ASSERT_TRUE(until([&] { return !recordedLines("pid").isEmpty(); }));
      ::kill(pid_t(recordedLines("pid").value(0).toInt()), SIGKILL);
    }
    ASSERT_TRUE(until([&] { return session->isIdle(); }));
    ASSERT_EQ(stopped().size(), 1u);
    EXPECT_EQ(stopped()[0]["reason"].toString(), QLatin1String(c.reason));
    EXPECT_EQ(stopped()[0]["state"].toString(), QLatin1String("stopped"));
    EXPECT_TRUE(ofType("cast.err").empty());
    EXPECT_EQ(media.log->encoderStops, encoderStops + 1);
    EXPECT_FALSE(direct->bridge());
  }
}

// A refused start answers with a single cast.err carrying the request id, and no cast.ready before
// it. The session stays idle, nobody owns the cast, and neither a bridge nor a token remains.
TEST_F(DirectCastTest, AStartThatCannotRunSaysWhyAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool granted, encoderFails, noHelper;
    const char* code;
    QString msg;
  };
  const Case cases[] = {
      {"no screen grant", false, false, false, "noperm",
       QStringLiteral("Screen Recording is off — turn it on for Quillora Host in System Settings, then try again.")},
      {"the encoder does not start", true, true, false, "unsupported",
       QStringLiteral("This computer couldn't start the video encoder for casting.")},
      {"no sidecar", true, false, true, "unsupported",
       QStringLiteral("Casting to this kind of device isn't available on this computer yet.")},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    screenGranted = c.granted;
    media.log->encoderFails = c.encoderFails;
    const int stopsBefore = media.log->encoderStops;
    const size_t madeBefore = media.log->encoders.size();
    // Points the helper at the host log's path, which is no program, so the sidecar cannot be
    // launched. The real path is put back right after start().
    if (c.noHelper) ::setenv("QUILLORA_CAST_HELPER", dir.file("host.log").toLocal8Bit().constData(), 1);
    start();
    ::setenv("QUILLORA_CAST_HELPER", FAKE_CAST_HELPER_BIN, 1);
    clock.clock.runPending();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], QLatin1String("cast.err"));
    EXPECT_EQ(sent[0]["rid"], QLatin1String("r1"));
    EXPECT_EQ(sent[0]["code"], QLatin1String(c.code));
    EXPECT_EQ(sent[0]["msg"], c.msg);
    EXPECT_TRUE(session->isIdle());
    EXPECT_FALSE(direct->bridge());
    EXPECT_FALSE(direct->castToken());
    EXPECT_EQ(owner, 0u);
    // Without the screen grant the start is refused before an encoder is made; the other two cases
    // get as far as making one.
    EXPECT_EQ(media.log->encoders.size(), madeBefore + (c.granted ? 1 : 0));
    // An encoder that started for a sidecar that did not is stopped again.
    EXPECT_EQ(media.log->encoderStops - stopsBefore, c.noHelper ? 1 : 0);
  }
  // Checked once after all the cases: no sidecar was ever told to start a cast.
  EXPECT_TRUE(startLines().empty());
}

// The receiver's id alone switches to HLS, although start() passes forceHLS as false. The quality
// then only sets the picture, 1512 x 800/982 = 1231.8 giving 1232x800, while the rate is the fixed
// 4 Mbps rather than low_latency's 6.
TEST_F(DirectCastTest, TheDefaultMediaReceiverAsTheReceiverMakesEveryCastHLS) {
  make(QString::fromLatin1(DirectCast::kDefaultMediaReceiver));
  start(QStringLiteral("low_latency"), false, false);
  ASSERT_TRUE(until([&] { return startLines().size() == 1; }));
  EXPECT_EQ(startLines()[0]["hls"], true);
  EXPECT_EQ(startLines()[0]["audio"], false);
  EXPECT_EQ(startLines()[0]["appID"], QLatin1String("CC1AD845"));
  ASSERT_EQ(media.log->encoders.size(), 1u);
  EXPECT_TRUE(media.log->encoders[0].legacy);
  EXPECT_EQ(media.log->encoders[0].width, 1232);
  EXPECT_EQ(media.log->encoders[0].bitrate, 4'000'000);
  EXPECT_TRUE(
      hostLogText(dir.file("host.log")).contains("cast encode 1232x800@30 baseline start 4 ceil 4 Mbps [low_latency]"));
}

TEST_F(DirectCastTest, TheRealEncodersFeedTheSidecar) {
  make(QString::fromLatin1(DirectCast::kDefaultMediaReceiver), [](DirectCast::Parts& h) {
    // With these two empty, DirectCast uses its own encoders in place of the fakes. Their work is
    // put on the main queue, which until() runs.
    h.makeEncoder = nullptr;
    h.aac = nullptr;
    h.encoderQueues = base::SerialQueue::Runs::onMainQueue;
  });
  script("listen\nemit:{\"t\":\"state\",\"ice\":\"connected\"}");
  start(QStringLiteral("low_latency"));
  ASSERT_TRUE(until([&] { return !media.screen->starts.empty(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(media.screen->push(320, 200));
  // 1,024 stereo frames make one AAC frame; the encoder's first packet comes a frame late.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(media.sound->push(4096));
  // Matches the kind at the start of the line with the space after it, so that a time or a size
  // with the same digits is not counted.
  auto ofKind = [&](const char* kind) {
    return recordedLines("frames").filter(QRegularExpression(QStringLiteral("^") + kind + " "));
  };
  ASSERT_TRUE(until([&] { return ofKind("1").size() >= 3 && !ofKind("3").isEmpty(); }))
      << recordedLines("frames").join("\n").toStdString();
  // The fake screen stamps its first frame 33,333,333 ns, not 0, so a zero here shows that times
  // are counted from the first frame.
  EXPECT_TRUE(ofKind("1")[0].startsWith("1 0 ")) << "the first access unit is the time line's zero";
  EXPECT_TRUE(ofKind("2").isEmpty()) << "an HLS cast's sound goes as AAC only";
  session->stop();
}

}  // namespace
