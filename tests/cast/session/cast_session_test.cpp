// The cast session on the manual clock: what the phone sees at each start, tick, lock, PIN and stop, with
// the automation driving a tree of the test's own and the displays and keep-awake doubled.
#include "cast/session/cast_session.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>

#include "cast/cast_fakes.h"
#include "protocol/host_log.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using platform::AccessibleRole;
using Kind = CastSession::Kind;

namespace {

const CastSession::Target kTV{QStringLiteral("tv1"), QStringLiteral("Living Room"), QStringLiteral("airplay"), {}, {}};
const CastSession::Target kCast{QStringLiteral("cc1"), QStringLiteral("Den"), QStringLiteral("cast"),
                                QStringLiteral("10.0.0.5"), 8009};

class CastSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    session.onFrame = [this](const QJsonObject& m) { frames.push_back(m); };
    session.onTargetName = [this](const std::optional<QString>& n) { names.push_back(n.value_or("<none>")); };
    session.typeText = [this](const QString& t) { typed << t; };
  }
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  // A mirroring menu whose chain reaches the receiver's row; mirroring itself comes up only when a test
  // switches the displays.
  void addControlCenter() {
    auto app = tree.addApp(CastAirPlay::controlCenterId());
    app->add(node(AccessibleRole::other))
        ->add(node(AccessibleRole::menuBarItem, {}, {}, QStringLiteral("com.apple.menuextra.controlcenter"), true));
    auto panel = app->add(node(AccessibleRole::other), true);
    panel->add(node(AccessibleRole::checkBox, QStringLiteral("Screen Mirroring"), {}, {}, true));
    panel->add(node(AccessibleRole::checkBox, kTV.name, {}, {}, true));
  }
  std::shared_ptr<FakeNode> addPinPrompt() {
    auto agent = tree.addApp(QStringLiteral("com.apple.AirPlayUIAgent"));
    auto win = agent->add(node(AccessibleRole::other), true);
    auto field = win->add(node(AccessibleRole::textField));
    field->secure = true;
    return field;
  }

  void startKind(Kind k) {
    switch (k) {
      case Kind::airplay: session.start("r1", kTV, true, "auto"); break;
      case Kind::browser: session.startBrowser("r1", "http://10.0.0.2:50809/", "1234", "tok", true, "auto"); break;
      case Kind::cast: session.startDirect("r1", kCast, "dtok", false, "high"); break;
    }
  }
  std::vector<QJsonObject> take() { return std::exchange(frames, {}); }
  std::vector<QJsonObject> ofType(const char* t) const {
    std::vector<QJsonObject> out;
    for (const auto& f : frames)
      if (f["t"] == QLatin1String(t)) out.push_back(f);
    return out;
  }
  QString lastStage() const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if ((*it)["t"] == QLatin1String("cast.status")) return (*it)["stage"].toString((*it)["state"].toString());
    return {};
  }
  QString log() {
    clock.clock.runPending();
    return hostLogText(dir.file("host.log"));
  }

  base::ScopedManualClock clock;
  TempDir dir;
  FakeDisplays displays;
  FakeTree tree;
  std::shared_ptr<KeepAwakeLog> awake = std::make_shared<KeepAwakeLog>();
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.displays = fakes::borrow(displays);
    b.accessibility = fakes::borrow(tree);
    b.keepAwake = [log = awake] { return std::make_unique<FakeKeepAwake>(log); };
  });
  CastSession session{*desktop};
  std::vector<QJsonObject> frames;
  std::vector<QString> names;
  QStringList typed;
};

}  // namespace

TEST_F(CastSessionTest, StartSendsReadyAndStatusInItsKindsOrder) {
  struct Case {
    Kind kind;
    const char* first;
    const char* second;
    const char* path;
    const char* stage;
  };
  const std::vector<Case> cases = {
      {Kind::airplay, "cast.status", "cast.ready", "native", "resolving"},
      {Kind::browser, "cast.ready", "cast.status", "browser", "waiting_viewer"},
      {Kind::cast, "cast.ready", "cast.status", "direct", "connecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    startKind(c.kind);
    auto f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]["t"], QLatin1String(c.first));
    EXPECT_EQ(f[1]["t"], QLatin1String(c.second));
    const QJsonObject ready = f[0]["t"] == QLatin1String("cast.ready") ? f[0] : f[1];
    const QJsonObject status = f[0]["t"] == QLatin1String("cast.status") ? f[0] : f[1];
    EXPECT_EQ(ready["rid"], QLatin1String("r1"));
    EXPECT_EQ(status["rid"], QLatin1String("r1"));
    EXPECT_EQ(ready["path"], QLatin1String(c.path));
    EXPECT_EQ(status["stage"], QLatin1String(c.stage));
    EXPECT_TRUE(ready["sid"].toString().contains(QRegularExpression("^s[0-9a-f]{8}$")));
    EXPECT_EQ(status["sid"], ready["sid"]);

    clock.clock.advanceSeconds(1.0);
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["t"], QLatin1String("cast.status"));
    EXPECT_FALSE(f[0].contains("rid"));  // only the first status carries it
    session.stop();
    take();
  }
}

TEST_F(CastSessionTest, MessagesCarryWhatTheirKindShows) {
  startKind(Kind::airplay);
  auto f = take();
  EXPECT_EQ(f[0]["display"], QLatin1String("69733378"));  // the main display's number
  EXPECT_EQ(f[1]["displays"].toArray().size(), 2);
  EXPECT_EQ(f[1]["displays"].toArray()[0].toObject()["primary"], true);
  auto snap = session.stateSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->contains("stage"));  // an AirPlay snapshot never shows its stage
  EXPECT_EQ((*snap)["path"], QLatin1String("native"));
  session.stop();
  take();

  startKind(Kind::browser);
  f = take();
  EXPECT_EQ(f[1]["viewers"], 0);
  EXPECT_TRUE(f[1]["err"].isNull());
  EXPECT_FALSE(f[1].contains("fps"));
  EXPECT_EQ(f[0]["stream"].toObject()["code"], QLatin1String("1234"));
  EXPECT_EQ((*session.stateSnapshot())["stage"], QLatin1String("waiting_viewer"));
  session.browserFPS = [] { return 24; };
  session.setBrowserViewers(1);
  session.updateBrowserPresence();
  session.emitStatus();
  f = take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["state"], QLatin1String("casting"));
  EXPECT_EQ(f[0]["fps"], 24);
  EXPECT_EQ(f[0]["target"], QLatin1String("a browser"));
  session.setBrowserViewers(0);
  session.updateBrowserPresence();
  session.emitStatus();
  EXPECT_EQ(take()[0]["stage"], QLatin1String("waiting_viewer"));
  session.stop();

  EXPECT_FALSE(session.stateSnapshot());
}

TEST_F(CastSessionTest, StopSendsOneStoppedStatusAndRunsItsCleanUpOnce) {
  for (Kind k : {Kind::airplay, Kind::browser, Kind::cast}) {
    SCOPED_TRACE(static_cast<int>(k));
    int stopped = 0;
    session.onStopped = [&] { ++stopped; };
    startKind(k);
    const QString sid = *session.sid();
    take();
    session.stop();
    session.stop();
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["state"], QLatin1String("stopped"));
    EXPECT_EQ(f[0]["reason"], QLatin1String("user"));
    EXPECT_EQ(f[0]["sid"], sid);
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(session.isIdle());
    EXPECT_FALSE(session.sid());
    EXPECT_EQ(session.kind(), Kind::airplay);
    EXPECT_EQ(names.back(), QStringLiteral("<none>"));
    clock.clock.advanceSeconds(5);
    EXPECT_TRUE(take().empty());  // the ticker went with the cast
  }

  // Idle: nothing sent, no hook run.
  int ran = 0;
  session.onStopped = [&] { ++ran; };
  session.stop();
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(log().count("cast stopped user"), 3);
}

TEST_F(CastSessionTest, WithoutMirroringTheCastIsGuidedThenStopped) {
  struct Case {
    const char* name;
    bool menu;     // the chain reaches the receiver's row
    int guidedAt;  // the second at which the phone hears "nomirror"
  };
  const std::vector<Case> cases = {
      {"chain picks the receiver but no mirror comes", true, 30},
      {"chain fails at its first step", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.apps.clear();
    if (c.menu) addControlCenter();
    startKind(Kind::airplay);
    take();
    clock.clock.advanceSeconds(c.guidedAt - 0.5);
    EXPECT_TRUE(ofType("cast.err").empty());
    if (c.menu) {
      EXPECT_EQ(lastStage(), QStringLiteral("connecting"));
    }
    clock.clock.advanceSeconds(0.5);
    ASSERT_EQ(ofType("cast.err").size(), 1u);
    const QJsonObject err = ofType("cast.err")[0];
    EXPECT_EQ(err["code"], QLatin1String("nomirror"));
    EXPECT_EQ(err["msg"],
              QStringLiteral("Couldn't start Screen Mirroring automatically — one quick step on your computer."));
    EXPECT_EQ(lastStage(), QStringLiteral("guided"));
    take();

    clock.clock.advanceSeconds(119);
    EXPECT_FALSE(session.isIdle());
    EXPECT_TRUE(ofType("cast.err").empty());
    clock.clock.advanceSeconds(1);
    EXPECT_TRUE(session.isIdle());
    EXPECT_EQ(ofType("cast.status").back()["state"], QLatin1String("stopped"));
    take();
  }
}

TEST_F(CastSessionTest, MirroringUpGoesLiveAndDownEndsTheCast) {
  addControlCenter();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(2);
  EXPECT_EQ(lastStage(), QStringLiteral("connecting"));
  EXPECT_FALSE(awake->calls.contains("holdIdle"));  // an AirPlay cast keeps nothing awake before its mirror
  displays.mirrored = true;
  clock.clock.advanceSeconds(1);
  EXPECT_EQ(session.state(), CastSession::State::casting());
  EXPECT_EQ(awake->calls, (QStringList{"holdIdle", "holdScreenSaver"}));
  take();
  displays.mirrored = false;
  clock.clock.advanceSeconds(1);
  EXPECT_TRUE(session.isIdle());
  EXPECT_EQ(ofType("cast.status").back()["state"], QLatin1String("stopped"));
  EXPECT_TRUE(awake->calls.endsWith("releaseScreenSaver"));
}

TEST_F(CastSessionTest, ALockPausesOnlyAirPlayAndUnlockRestoresTheEarlierState) {
  struct Case {
    Kind kind;
    bool pauses;
  };
  for (const auto& c : std::vector<Case>{{Kind::airplay, true}, {Kind::browser, false}, {Kind::cast, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    startKind(c.kind);
    clock.clock.advanceSeconds(2);
    const CastSession::State before = session.state();
    take();
    session.screenLockChanged(true);
    if (!c.pauses) {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ(session.state(), before);
      session.stop();
      take();
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["state"], QLatin1String("paused"));
    EXPECT_EQ(frames[0]["reason"], QLatin1String("locked"));
    session.screenLockChanged(true);  // the second source reports the same lock
    EXPECT_EQ(frames.size(), 1u);
    session.screenLockChanged(false);
    EXPECT_EQ(session.state(), before);
    EXPECT_EQ(frames.back()["stage"], before.text);
    session.stop();
    take();
  }
}

TEST_F(CastSessionTest, ACastLockedFor900SecondsStops) {
  startKind(Kind::airplay);
  session.screenLockChanged(true);
  take();
  clock.clock.advanceSeconds(899);
  EXPECT_FALSE(session.isIdle());
  EXPECT_TRUE(ofType("cast.err").empty());  // locked seconds do not count toward guided mode
  clock.clock.advanceSeconds(1);
  EXPECT_TRUE(session.isIdle());
}

TEST_F(CastSessionTest, APinIsTypedAfterAPauseAndAskedForAgainWhileThePromptStays) {
  addControlCenter();
  auto field = addPinPrompt();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(1);
  ASSERT_EQ(lastStage(), QStringLiteral("pin_required"));
  const QString sid = *session.sid();

  session.pin("9876", "s00000000");  // someone else's cast
  EXPECT_EQ(session.state().text, QStringLiteral("pin_required"));

  take();
  session.pin("9876", sid);
  EXPECT_EQ(field->focuses, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["stage"], QLatin1String("connecting"));
  clock.clock.advanceSeconds(0.19);
  EXPECT_TRUE(typed.isEmpty());
  clock.clock.advanceSeconds(0.02);
  EXPECT_EQ(typed, QStringList{"9876\n"});
  session.pin("9876", sid);  // not waiting for a PIN now
  clock.clock.advanceSeconds(2.7);
  EXPECT_EQ(session.state().text, QStringLiteral("connecting"));
  clock.clock.advanceSeconds(0.1);
  EXPECT_EQ(session.state().text, QStringLiteral("pin_required"));
  EXPECT_EQ(typed.size(), 1);

  // The prompt took the second code and closed: the cast stays connecting.
  session.pin("2468", sid);
  clock.clock.advanceSeconds(0.25);
  tree.apps.erase(QStringLiteral("com.apple.AirPlayUIAgent"));
  clock.clock.advanceSeconds(3.5);
  EXPECT_EQ(session.state().text, QStringLiteral("connecting"));
  EXPECT_EQ(typed, (QStringList{"9876\n", "2468\n"}));

  const QString text = log();
  EXPECT_EQ(text.count("cast pin typed"), 2);
  EXPECT_FALSE(text.contains("9876"));
  EXPECT_FALSE(text.contains("2468"));
  for (const auto& f : frames) EXPECT_FALSE(QJsonDocument(f).toJson().contains("2468"));
}

TEST_F(CastSessionTest, APinIsNotTypedOnceTheCastHasStopped) {
  addPinPrompt();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(1);
  session.pin("5555", *session.sid());
  session.stop();
  clock.clock.advanceSeconds(5);
  EXPECT_TRUE(typed.isEmpty());
}

TEST_F(CastSessionTest, TheDisplayIsKeptAwakeWhileABrowserOrDirectCastRuns) {
  startKind(Kind::cast);
  EXPECT_EQ(awake->calls, QStringList{"holdIdle"});
  session.directConnected();
  EXPECT_EQ(awake->calls, (QStringList{"holdIdle", "holdIdle", "holdScreenSaver"}));
  EXPECT_EQ(take().back()["state"], QLatin1String("casting"));
  session.stop();
  EXPECT_EQ(awake->calls.mid(3), (QStringList{"releaseIdle", "releaseScreenSaver"}));
}

TEST_F(CastSessionTest, OnlyAPinShapedCodeIsTyped) {
  struct Case {
    const char* name;
    QString code;
    bool typed;
  };
  const std::vector<Case> cases = {
      {"four digits", "4821", true},       {"eight digits", "48210937", true},
      {"nine digits", "482109375", false}, {"empty", "", false},
      {"a letter", "48a1", false},         {"a line break that would submit early", "48\n21", false},
      {"a blank", " 4821", false},         {"digits of another script", QString::fromUtf8("４８２１"), false},
      {"a command", "rm -rf ~", false},
  };
  addControlCenter();
  addPinPrompt();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(session.state(), CastSession::State::starting("pin_required"));
    typed.clear();
    session.pin(c.code, *session.sid());
    clock.clock.advanceSeconds(0.5);
    EXPECT_EQ(typed, c.typed ? QStringList{c.code + "\n"} : QStringList{});
    // A refused code leaves the cast waiting for a PIN; a typed one waits out the prompt's answer.
    if (c.typed) clock.clock.advanceSeconds(3.0);
    if (!c.code.isEmpty()) {
      EXPECT_FALSE(log().contains(c.code));
    }
  }
  EXPECT_EQ(log().count("cast pin refused: not a PIN"), 7);
}

TEST_F(CastSessionTest, APinIsNotTypedWhenThePromptClosedBeforeTheKeys) {
  addPinPrompt();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(1);
  session.pin("4821", *session.sid());
  tree.apps.erase(QStringLiteral("com.apple.AirPlayUIAgent"));  // before the watcher's next look
  clock.clock.advanceSeconds(0.25);
  EXPECT_TRUE(typed.isEmpty());
  EXPECT_TRUE(log().contains("cast pin dropped: the prompt closed"));
}

TEST_F(CastSessionTest, MirroringThatCameUpWhileLockedIsLiveAfterTheUnlock) {
  addControlCenter();
  startKind(Kind::airplay);
  clock.clock.advanceSeconds(2);
  session.screenLockChanged(true);
  displays.mirrored = true;
  clock.clock.advanceSeconds(1);
  EXPECT_EQ(session.state(), CastSession::State::paused("locked"));
  EXPECT_TRUE(awake->calls.contains("holdScreenSaver"));
  take();
  session.screenLockChanged(false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["state"], QLatin1String("casting"));
  clock.clock.advanceSeconds(60);
  EXPECT_TRUE(ofType("cast.err").empty());  // never sent to guide a mirror that is already there
  EXPECT_EQ(session.state(), CastSession::State::casting());
}
