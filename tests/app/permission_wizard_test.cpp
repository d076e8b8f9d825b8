/*
 * Drives the wizard through its model and its rendered window against FakeHost, whose callbacks
 * stand in for the real checks and count what they are asked to do. A manual clock moves
 * everything: a watch tick refreshes the grants, a live grant turns the page green, and a pending
 * advance changes the page later. WizardTest works on the model alone, WizardWindowTest adds the
 * offscreen window, and PermissionStepTable reads the texts of each way of granting. Tests change
 * the host's fields first and then advance the clock, because the model learns of a grant only on
 * a tick.
 */
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QScreen>
#include <gtest/gtest.h>

#include "app/host_deck.h"
#include "app/launch_steps.h"
#include "app/permission_wizard.h"
#include "app/permission_wizard_model.h"
#include "gui_app.h"
#include "protocol/host_log.h"
#include "server/host_state.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

// The host's grants as the wizard sees them: `inputLive` / `screenLive` are what this process's own checks
// find (the refreshes publish them, and a live grant is a granted one, as in HostPermissions); a grant only
// the probe sees is set on the state directly.
struct FakeHost {
  HostState state;
  bool inputLive = false, screenLive = false;
  // Counters for the calls that leave no trace in HostState, so a test can tell "asked once" from
  // "asked on each tick".
  int freshGrantAsks = 0, inputRequests = 0, screenRequests = 0, relaunches = 0, watchEnds = 0;
  // The resume flag as it stood inside the relaunch callback. Reading it afterwards could not show
  // that it was stored before the relaunch.
  bool flagAtRelaunch = false;
  platform::GrantWay way = platform::GrantWay::xtest;
  bool trayShown = true;

  // The callbacks fill WizardServer by position, so their order here has to match its members.
  // They capture `this`: the FakeHost must stay where it is and outlive every model or window
  // built from it.
  WizardServer server() {
    return {&state,
            [this] {
              // Trusted follows `inputLive` both ways, while granted is only ever raised. A grant
              // set straight on the state therefore survives a refresh with `inputLive` false,
              // which is how the tests hold the "granted but not live" case.
              state.setAccessibilityTrusted(inputLive);
              if (inputLive) state.setAccessibilityGranted(true);
            },
            [this] {
              state.setScreenRecordingTrusted(screenLive);
              if (screenLive) state.setScreenGranted(true);
            },
            [this] { ++freshGrantAsks; },
            [this] { ++inputRequests; },
            [this] { ++screenRequests; },
            [this] {
              ++relaunches;
              flagAtRelaunch = QSettings().value(FirstAppearance::kResumeWizard).toBool();
            },
            [this] { ++watchEnds; },
            [this] { return way; },
            [this] { return trayShown; }};
  }
};

class WizardTest : public GuiWindowTest {
 protected:
  void SetUp() override {
    GuiWindowTest::SetUp();
    // The host's own settings file, in this test's directory.
    if (QCoreApplication::organizationName().isEmpty()) QCoreApplication::setOrganizationName("QuilloraTests");
    // setPath() affects only QSettings objects made after it, so it comes before the first
    // QSettings() that the fixture or the model creates.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    // The resume flag starts absent, so a true value later in the test was written by the wizard
    // itself.
    QSettings().remove(FirstAppearance::kResumeWizard);
  }
  // Without `startAt` the model picks its page from the state as it is at construction; 0 and 1
  // name the two steps and 2 the summary. start() then runs the first watch tick at once.
  std::unique_ptr<PermissionWizardModel> open(std::optional<int> startAt = std::nullopt) {
    auto m = std::make_unique<PermissionWizardModel>(host.server(), startAt);
    m->start();
    return m;
  }
  bool resumeFlag() { return QSettings().value(FirstAppearance::kResumeWizard).toBool(); }

  FakeHost host;
};

TEST_F(WizardTest, AGrantTurnsThePageGreenAndMovesOnAbout0_9sLater) {
  auto w = open();
  ASSERT_EQ(w->index(), 0);
  EXPECT_EQ(w->subtitle(), "Step 1 of 2 — Input control");
  EXPECT_EQ(w->primaryText(), "Show what to do");
  EXPECT_FALSE(w->showSkip()) << "input cannot be skipped";
  EXPECT_TRUE(w->showRestartLink());
  EXPECT_EQ(w->statusText(), "Checking that it works — this turns green on its own.");
  EXPECT_TRUE(w->howTo().isEmpty());

  w->primary();  // asks for the grant; no page change
  EXPECT_EQ(host.inputRequests, 1);
  EXPECT_EQ(w->index(), 0);
  EXPECT_FALSE(w->howTo().isEmpty()) << "says what to do on this desktop";

  // The grant arrives between two ticks, 0.1 s after opening, and the page shows it only at the
  // tick at 0.6 s.
  clock.clock.advanceSeconds(0.1);
  host.inputLive = true;
  clock.clock.advanceSeconds(0.5);  // the next watch tick, 0.6 s after opening
  EXPECT_TRUE(w->stepGranted());
  EXPECT_EQ(w->statusText(), "Allowed — nothing else to do here.");
  EXPECT_EQ(w->primaryText(), "Next");
  EXPECT_FALSE(w->showRestartLink());
  EXPECT_EQ(w->dotColor(0), QColor(HostDeck::statusGreen));
  // The picture is handed out as a QObject with its own `granted` property. It has to turn with
  // the page, and turn back when the next page is not granted.
  EXPECT_TRUE(w->property("illustration").value<QObject*>()->property("granted").toBool());

  // The tick at 0.6 s puts the advance at 1.5 s. This step reaches 1.45 s, still page 0, and the
  // next one 1.55 s, page 1.
  clock.clock.advanceSeconds(0.85);
  EXPECT_EQ(w->index(), 0);
  clock.clock.advanceSeconds(0.1);
  EXPECT_EQ(w->index(), 1) << "0.9 s after the tick that saw the grant";
  EXPECT_EQ(w->subtitle(), "Step 2 of 2 — Screen capture");
  EXPECT_EQ(w->dotColor(1), QColor(HostDeck::accent));
  EXPECT_FALSE(w->property("illustration").value<QObject*>()->property("granted").toBool());

  // Later pending advances re-check the page they find: the screen is not granted, so it stays.
  clock.clock.advanceSeconds(3);
  EXPECT_EQ(w->index(), 1);
  EXPECT_TRUE(w->showSkip());
}

TEST_F(WizardTest, GrantedButNotLiveOffersRestartWhichStoresTheFlagAndRelaunches) {
  host.state.setAccessibilityGranted(true);  // seen by the probe only
  // Page 0 is asked for by number: the input grant already counts as granted, so a model left to
  // choose would open on the screen step.
  auto w = open(0);
  // Five seconds is far beyond the 0.9 s advance, so staying on page 0 shows that a grant which is
  // not live schedules none.
  clock.clock.advanceSeconds(5);
  EXPECT_EQ(w->index(), 0) << "never advances by itself";
  EXPECT_EQ(w->statusText(), "Allowed. One restart and your phone can type.");
  EXPECT_EQ(w->primaryText(), "Restart and finish");
  EXPECT_FALSE(w->showRestartLink());
  EXPECT_FALSE(resumeFlag());
  EXPECT_EQ(host.relaunches, 0);

  w->primary();
  EXPECT_EQ(host.relaunches, 1);
  EXPECT_TRUE(host.flagAtRelaunch) << "the flag is written before the relaunch";
  EXPECT_TRUE(resumeFlag());
  EXPECT_EQ(w->index(), 0);
}

TEST_F(WizardTest, TheRestartLinkRelaunchesWhateverTheGrants) {
  auto w = open();
  ASSERT_TRUE(w->showRestartLink());
  w->restartNow();
  EXPECT_EQ(host.relaunches, 1);
  EXPECT_TRUE(host.flagAtRelaunch);
}

TEST_F(WizardTest, SkipDimsTheDotAndSetUpReturnsToThePage) {
  host.inputLive = true;
  // The state is set directly as well as through `inputLive`, because the opening page is chosen
  // before the first refresh. With the field alone the wizard would open on page 0.
  host.state.setAccessibilityTrusted(true);
  host.state.setAccessibilityGranted(true);
  auto w = open();
  ASSERT_EQ(w->index(), 1) << "opens on the first step not granted";
  w->skip();
  EXPECT_TRUE(w->onSummary());
  EXPECT_TRUE(w->skipped().contains("screen"));
  QColor dim(HostDeck::sublegend);
  // QColor compares 16-bit channels exactly. An alpha of 0.5 is stored as 32768, while the 8-bit
  // value 128 would become 32896 and not be equal.
  dim.setAlphaF(0.5f);
  EXPECT_EQ(w->dotColor(1), dim);
  EXPECT_EQ(w->title(), "You’re set up");
  EXPECT_EQ(w->summaryLine(PermissionStep::all(platform::GrantWay::xtest)[1]),
            "Skipped. Screen and sound stay off until you allow it.");
  // A skipped screen step does not hold the button back: a restart is offered for a grant that is
  // not live yet, not for one that is absent.
  EXPECT_EQ(w->summaryButton(), "Done");

  w->setUp("screen");
  EXPECT_EQ(w->index(), 1);
  EXPECT_FALSE(w->skipped().contains("screen"));
  EXPECT_EQ(w->dotColor(1), QColor(HostDeck::accent));
}

// The summary over the four grant values.
TEST_F(WizardTest, SummaryHeaderRowsAndButtonFollowTheGrants) {
  // The four booleans are the input pair and then the screen pair, each as granted and live; the
  // strings follow in the order the summary shows them.
  struct Case {
    bool inGranted, inLive, scGranted, scLive;
    const char* title;
    const char* subtitle;
    const char* inputLine;
    const char* screenLine;
    const char* button;
  };
  // The rows cover all live, nothing granted, and a restart pending for one grant or the other. In
  // the last row the screen is not allowed at all, and the waiting input grant still brings up the
  // restart button.
  const Case cases[] = {
      {true, true, true, true, "You’re set up", "Your phone can talk to this computer.", "Allowed.", "Allowed.",
       "Done"},
      {false, false, false, false, "Almost there",
       "One permission is still missing — your phone can connect, but it cannot type yet.",
       "Not allowed yet — your phone cannot type until it is.", "Not allowed — screen and sound stay off until you do.",
       "Done"},
      {true, true, true, false, "Almost there", "Everything is allowed — one restart makes it live.", "Allowed.",
       "Allowed — takes effect after the restart.", "Restart and finish"},
      {true, false, false, false, "Almost there", "Everything is allowed — one restart makes it live.",
       "Allowed — takes effect after the restart.", "Not allowed — screen and sound stay off until you do.",
       "Restart and finish"},
  };
  for (const Case& c : cases) {
    // A new host for each case, declared before the model so that it is destroyed after it; the
    // callbacks point into it.
    FakeHost h;
    h.inputLive = c.inLive;
    h.screenLive = c.scLive;
    h.state.setAccessibilityGranted(c.inGranted);
    h.state.setScreenGranted(c.scGranted);
    // Index 2 is one past the two steps, the summary page.
    PermissionWizardModel w(h.server(), 2);
    w.start();
    SCOPED_TRACE(c.title + std::string(" / ") + c.subtitle);
    EXPECT_TRUE(w.onSummary());
    EXPECT_EQ(w.title(), c.title);
    EXPECT_EQ(w.subtitle(), c.subtitle);
    const QVariantList rows = w.summaryRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["line"].toString(), c.inputLine);
    EXPECT_EQ(rows[1].toMap()["line"].toString(), c.screenLine);
    // "Set up" is offered by granted and not by live: in the last two rows the waiting grant needs
    // a restart, and going back to its page would not help.
    EXPECT_EQ(rows[0].toMap()["setUp"].toBool(), !c.inGranted);
    EXPECT_EQ(w.summaryButton(), c.button);

    int closes = 0;
    QObject::connect(&w, &PermissionWizardModel::closeRequested, [&] { ++closes; });
    w.summaryPrimary();
    // The one button does exactly one of two things. Rows with "Restart and finish" give one
    // relaunch and no close, rows with "Done" give one close and no relaunch.
    EXPECT_EQ(h.relaunches, std::string(c.button) == "Restart and finish" ? 1 : 0);
    EXPECT_EQ(closes, std::string(c.button) == "Done" ? 1 : 0);
  }
}

// Moving on fades the new page in along an ease-in-out curve of 0.18 s while the dots blend from their old
// colours; the frames stop once it has settled. "Set up" jumps without the fade.
TEST_F(WizardTest, APageChangeFadesInOnTheClock) {
  // Only the field is set, so the model still picks page 0; the tick inside start() then finds the
  // grant, and the page reads "Next" without any time passing.
  host.inputLive = true;
  auto w = open();
  ASSERT_EQ(w->index(), 0);
  ASSERT_EQ(w->primaryText(), "Next");
  EXPECT_DOUBLE_EQ(w->pageOpacity(), 1.0);
  int frames = 0;
  QObject::connect(w.get(), &PermissionWizardModel::pageFrame, [&] { ++frames; });
  const QColor from(HostDeck::hairline), to(HostDeck::accent);

  // On a granted page the primary button moves on by itself, without waiting for the 0.9 s
  // advance.
  w->primary();
  EXPECT_EQ(w->index(), 1) << "the page itself changes at once";
  // Times since the click and the opacity expected there, a quadratic ease-in-out over 0.18 s. At
  // 0.045 s a quarter has passed, 2 · 0.25² = 0.125; at 0.135 s three quarters, 1 − 2 · 0.25² =
  // 0.875.
  const struct {
    double at, opacity;
  } curve[] = {{0, 0}, {0.045, 0.125}, {0.09, 0.5}, {0.135, 0.875}, {0.18, 1}, {0.3, 1}};
  double now = 0;
  for (const auto& c : curve) {
    // The table holds absolute times, so the clock moves by the difference to the last row.
    clock.clock.advanceSeconds(c.at - now);
    now = c.at;
    EXPECT_NEAR(w->pageOpacity(), c.opacity, 0.02) << c.at;
    const QColor dot = w->dotColors()[1].value<QColor>();
    // The dot uses the same eased value as the opacity, so half way through the fade it is half
    // way between the two colours. Two steps of tolerance cover rounding and the opacity's own
    // 0.02.
    EXPECT_NEAR(dot.red(), from.red() + (to.red() - from.red()) * c.opacity, 2) << c.at;
    EXPECT_NEAR(dot.blue(), from.blue() + (to.blue() - from.blue()) * c.opacity, 2) << c.at;
    EXPECT_EQ(w->dotColors()[0].value<QColor>(), QColor(HostDeck::statusGreen)) << "a dot that keeps its colour";
  }
  EXPECT_GT(frames, 5) << "the fade is drawn frame by frame";
  const int settled = frames;
  // This second also passes the 0.9 s mark at which an advance from the first tick would fall due.
  // The screen is not granted, so it must neither change the page nor start a new fade.
  clock.clock.advanceSeconds(1.0);
  EXPECT_EQ(frames, settled) << "no frames once it has settled";

  w->skip();
  ASSERT_TRUE(w->onSummary());
  // Lets the fade to the summary run out first. The clock then stands still after setUp(), so an
  // opacity of 1 can only mean that no fade began.
  clock.clock.advanceSeconds(0.5);
  w->setUp("screen");
  EXPECT_EQ(w->index(), 1);
  EXPECT_DOUBLE_EQ(w->pageOpacity(), 1.0);
  EXPECT_EQ(w->dotColors()[1].value<QColor>(), to);
}

TEST_F(WizardTest, AsksTheProbeOnlyWhileAGrantIsMissingOrNotLive) {
  auto w = open();
  EXPECT_EQ(host.freshGrantAsks, 1) << "the first tick runs at once";
  // Ticks at 0, 0.6 and 1.2 s, hence three asks.
  clock.clock.advanceSeconds(1.2);
  EXPECT_EQ(host.freshGrantAsks, 3);
  host.inputLive = host.screenLive = true;
  // The tick at 1.8 s has to refresh the grants before it decides whether to ask; the other way
  // round the count would reach 4. Six seconds also leave room for both 0.9 s advances.
  clock.clock.advanceSeconds(6);
  EXPECT_EQ(host.freshGrantAsks, 3);
  EXPECT_TRUE(w->onSummary()) << "both pages moved on";
  EXPECT_EQ(w->title(), "You’re set up");
}

TEST(PermissionStepTable, PaneTitleIsTheLastPartOfThePath) {
  // A copy, so the pane name can be changed without touching the shared table.
  PermissionStep s = PermissionStep::all(platform::GrantWay::xtest)[0];
  s.paneName = QStringLiteral("  Privacy ▸ Things ▸  Accessibility ");
  EXPECT_EQ(s.paneTitle(), "Accessibility");
  s.paneName = QStringLiteral("  Plain ");
  EXPECT_EQ(s.paneTitle(), "Plain");
  ASSERT_EQ(PermissionStep::all(platform::GrantWay::xtest).size(), 2u);
  // The input step is required and the screen step is not, which agrees with the pages: page 0
  // hides the skip button and page 1 shows it.
  EXPECT_TRUE(PermissionStep::all(platform::GrantWay::xtest)[0].required);
  EXPECT_FALSE(PermissionStep::all(platform::GrantWay::xtest)[1].required);
}

// Each way of granting has pages that name it, and what to do when a grant is missing.
TEST(PermissionStepTable, EachDesktopKindNamesItsWayOfGranting) {
  using platform::GrantWay;
  // Each string is a fragment that the full text must contain, so the wording around it may change
  // without breaking the test.
  const struct {
    GrantWay kind;
    const char *inputDetail, *inputHowTo, *screenDetail, *screenHowTo;
  } cases[] = {
      {GrantWay::xtest, "XTest extension", "XTest", "MIT-SHM", "MIT-SHM"},
      {GrantWay::portalConsent, "remote desktop portal", "“Remote desktop” dialog", "screen cast portal",
       "“Remote desktop” dialog"},
      {GrantWay::compositorGlobals, "type and read the screen without asking", "zwlr_virtual_pointer_manager_v1",
       "type and read the screen without asking", "zwlr_screencopy_manager_v1"},
      {GrantWay::none, "has no remote desktop", "portal offers remote desktop", "has no remote desktop",
       "portal offers remote desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    const auto& steps = PermissionStep::all(c.kind);
    ASSERT_EQ(steps.size(), 2u);
    // The order of the steps is part of the contract, since page indexes and dots count along it:
    // input is 0, screen is 1.
    EXPECT_EQ(steps[0].grant, PermissionStep::Grant::input);
    EXPECT_EQ(steps[1].grant, PermissionStep::Grant::screen);
    EXPECT_TRUE(steps[0].detail.contains(QString::fromUtf8(c.inputDetail))) << steps[0].detail.toStdString();
    EXPECT_TRUE(steps[0].howTo.contains(QString::fromUtf8(c.inputHowTo))) << steps[0].howTo.toStdString();
    EXPECT_TRUE(steps[1].detail.contains(QString::fromUtf8(c.screenDetail))) << steps[1].detail.toStdString();
    EXPECT_TRUE(steps[1].howTo.contains(QString::fromUtf8(c.screenHowTo))) << steps[1].howTo.toStdString();
  }
  EXPECT_TRUE(PermissionStep::all(GrantWay::compositorGlobals)[0].detail.contains("your own mouse moves are not seen"));
}

// The window itself, rendered offscreen: the pixels follow the grants and the clock.
class WizardWindowTest : public WizardTest {
 protected:
  void TearDown() override {
    // The wizard goes before the base fixture is torn down. Left to the member's own destructor,
    // the window would still exist while GuiWindowTest cleans up.
    wizard.reset();
    GuiWindowTest::TearDown();
  }
  QImage grab() { return wizard->window()->grabWindow(); }
  QQuickItem* item(const char* name) { return child(wizard->window(), name); }
  // Runs while the fixture is constructed, before SetUp(). That works because `host` belongs to
  // the base class and already exists.
  std::unique_ptr<PermissionWizard> wizard = std::make_unique<PermissionWizard>(host.server());
};

TEST_F(WizardWindowTest, DrawsThePageAndThePictureMoves) {
  wizard->present();
  QQuickWindow* w = wizard->window();
  ASSERT_TRUE(w) << hostLogText(dir.file("host.log")).toStdString();
  EXPECT_EQ(w->title(), "Set up Quillora Host");
  EXPECT_EQ(w->size(), QSize(560, 712));

  // A point of the track that the knob covers neither off nor on.
  QQuickItem* track = item("ourSwitch") ? child(item("ourSwitch"), "track") : nullptr;
  QQuickItem* dots = item("progressDots");
  ASSERT_TRUE(dots);
  // value(0) gives null on an empty list where operator[] would assert, so a missing dot ends in
  // the ASSERT below.
  QQuickItem* dot = dots->childItems().value(0);
  ASSERT_TRUE(track);
  ASSERT_TRUE(dot);
  QImage image = grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(pixelAt(image, dot, QPointF(4, 4)).rgb(), HostDeck::accent) << "the current page's dot";
  EXPECT_EQ(pixelAt(image, track, QPointF(17, 3)).rgb(), HostDeck::hairline) << "switch off at the start";

  // The picture's loop flips its switch at 0.95 s and starts dimming the card at 2.5 s, so 1.6 s
  // falls in the steady stretch between them.
  clock.clock.advanceSeconds(1.6);
  image = grab();
  EXPECT_EQ(pixelAt(image, track, QPointF(17, 3)).rgb(), HostDeck::statusGreen) << "switch flipped on";

  // Dimmed to 15 %: the green track over the card's surface.
  clock.clock.advanceSeconds(2.95 - 1.6);
  image = grab();
  const QColor dimmed = pixelAt(image, track, QPointF(17, 3));
  const QColor green(HostDeck::statusGreen), surface(HostDeck::surface);
  EXPECT_NEAR(dimmed.red(), 0.15 * green.red() + 0.85 * surface.red(), 8);
  EXPECT_NEAR(dimmed.green(), 0.15 * green.green() + 0.85 * surface.green(), 8);
  EXPECT_NEAR(dimmed.blue(), 0.15 * green.blue() + 0.85 * surface.blue(), 8);

  host.inputLive = true;
  // The clock goes from 2.95 to 3.55 s and so crosses the tick at 3.0 s. The advance it sets is
  // due at 3.9 s, which keeps the green first page on screen for the checks below.
  clock.clock.advanceSeconds(0.6);
  image = grab();
  dot = dots->childItems().value(0);  // the dots are made again from the new colours
  ASSERT_TRUE(dot);
  EXPECT_EQ(pixelAt(image, dot, QPointF(4, 4)).rgb(), HostDeck::statusGreen);
  QQuickItem* seal = item("seal");
  ASSERT_TRUE(seal);
  EXPECT_TRUE(seal->isVisible());
  EXPECT_EQ(child(w, "statusText")->property("text").toString(), "Allowed — nothing else to do here.");
}

TEST_F(WizardWindowTest, ThePageAndHeaderFadeInTogether) {
  host.inputLive = true;
  wizard->present();
  ASSERT_TRUE(wizard->window());
  ASSERT_EQ(wizard->model()->primaryText(), "Next");
  // Sends the button's own signal, so the view's click handler is tested together with the model.
  QMetaObject::invokeMethod(item("primaryButton"), "clicked");
  // The items show the value of the last frame, at most one frame (16 ms) old.
  const struct { double after, low, high; } steps[] = {{0.0, 0.0, 0.0}, {0.1, 0.5, 0.65}, {0.1, 1.0, 1.0}};
  // The times are steps, not totals. After 0.1 s the curve is at 1 − 2 · 0.444² ≈ 0.605, or 0.564
  // if the last frame came at 0.096 s; after the second 0.1 s the 0.18 s are over.
  for (const auto& c : steps) {
    clock.clock.advanceSeconds(c.after);
    grab();
    for (const char* name : {"stepPage", "headerTexts"}) {
      EXPECT_GE(item(name)->opacity(), c.low - 1e-6) << name << " " << c.after;
      EXPECT_LE(item(name)->opacity(), c.high + 1e-6) << name << " " << c.after;
    }
  }
  EXPECT_EQ(child(wizard->window(), "subtitleText")->property("text").toString(), "Step 2 of 2 — Screen capture");
}

TEST_F(WizardWindowTest, PresentKeepsAHiddenWindowAndCloseForgetsIt) {
  host.inputLive = true;
  wizard->present();
  QQuickWindow* first = wizard->window();
  ASSERT_TRUE(first);
  // The first tick sees the grant at 0 s, the page changes at 0.9 s, and by 1.6 s its fade is over
  // too.
  clock.clock.advanceSeconds(1.6);
  ASSERT_EQ(wizard->model()->index(), 1);

  wizard->model()->skip();
  ASSERT_TRUE(wizard->model()->onSummary());

  EXPECT_EQ(host.watchEnds, 0);
  first->close();  // the title-bar button only hides it
  // Hidden, it runs nothing: no watch, no picture tick, no page fade, no pending advance, and the checks
  // let go of what they held open.
  clock.clock.runPending();
  EXPECT_EQ(clock.clock.pendingTimers(), 0u);
  EXPECT_EQ(host.watchEnds, 1);
  const int asksWhileHidden = host.freshGrantAsks;
  // Eight ticks of 0.6 s would fit into these 5 s; a watch left running would show up as more
  // asks.
  clock.clock.advanceSeconds(5);
  EXPECT_EQ(host.freshGrantAsks, asksWhileHidden);
  wizard->present();
  EXPECT_GT(clock.clock.pendingTimers(), 0u) << "back in sight, the watch and the picture resume";
  EXPECT_EQ(wizard->window(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(wizard->model()->onSummary()) << "the page carries on";

  QMetaObject::invokeMethod(item("summaryButton"), "clicked");  // "Done"
  EXPECT_FALSE(wizard->window()) << "forgotten at once";
  EXPECT_EQ(host.watchEnds, 2);
  // Objects released with deleteLater() go only when this event is delivered. Sending it here
  // shows that window() stays null after the deletion as well.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(wizard->window());
  wizard->present();
  ASSERT_TRUE(wizard->window());
  // `host.state` still holds the input grant from the first wizard, so the new one starts at step
  // 1. The skip was kept in the old model and is gone with it.
  EXPECT_EQ(wizard->model()->index(), 1) << "a new wizard opens on the first missing grant";
  EXPECT_TRUE(wizard->model()->skipped().isEmpty());
}

// On a screen 720 pixels high (and one with a 32-pixel top bar) the wizard is as high as the screen leaves
// room for with a title bar; the step page's controls, with the longest texts of any desktop and the
// advice shown, stay reachable by scrolling it, and never lie over the texts above them; the summary's
// "Done" is inside the window.
TEST_F(WizardWindowTest, ItFitsALowScreenAndItsButtonsStayReachable) {
  EXPECT_EQ(PermissionWizard::fitHeight(1080), 712) << "full height where there is room";
  for (const int screen : {720, 688}) {
    const int height = PermissionWizard::fitHeight(screen);
    // At least 40 pixels stay free for the title bar: at most 680 on the 720 screen and 648 on the
    // 688 one.
    EXPECT_LE(height + 40, screen);
    EXPECT_GE(height, 480);
    for (const auto way : {platform::GrantWay::xtest, platform::GrantWay::portalConsent,
                           platform::GrantWay::compositorGlobals, platform::GrantWay::none}) {
      SCOPED_TRACE(testing::Message() << screen << " way " << int(way));
      host.way = way;
      // makeView() hands over a bare window that the caller owns. Destroying it in each round lets
      // the next way of granting build its texts anew.
      std::unique_ptr<QQuickWindow> w(PermissionWizard::makeView(host.server(), 0));
      ASSERT_TRUE(w);
      w->setProperty("fitHeight", height);
      w->show();
      EXPECT_EQ(w->height(), height);
      PermissionWizardModel* model = PermissionWizard::modelOf(w.get());
      model->primary();  // "Show what to do": the advice shows too
      ASSERT_FALSE(model->howTo().isEmpty());
      // Rendering a frame makes the layout settle; positions read before it could be those of an
      // earlier pass.
      w->grabWindow();
      auto* page = child<QQuickItem>(w.get(), "stepPage");
      ASSERT_TRUE(page);
      QQuickItem* close = child(w.get(), "closeButton");
      QQuickItem* primary = child(w.get(), "primaryButton");
      QQuickItem* note = child(w.get(), "noteText");
      ASSERT_TRUE(close && primary && note);
      // The texts above end before the controls' column begins.
      const double textsEnd = note->mapToItem(page, QPointF(0, note->height())).y();
      const double footStart = child(w.get(), "howToText")->mapToItem(page, QPointF(0, 0)).y();
      EXPECT_LE(textsEnd, footStart);
      // Focused from the keyboard, each button scrolls into the window.
      for (QQuickItem* b : {close, primary}) {
        b->forceActiveFocus(Qt::TabFocusReason);
        // A second frame, so that the scrolling caused by the focus has been applied before the
        // button is measured in the window.
        w->grabWindow();
        const QRectF r = b->mapRectToScene(QRectF(0, 0, b->width(), b->height()));
        EXPECT_GE(r.top(), page->mapToScene(QPointF(0, 0)).y());
        EXPECT_LE(r.bottom(), double(height)) << b->objectName().toStdString();
      }
    }
    // The summary.
    std::unique_ptr<QQuickWindow> w(PermissionWizard::makeView(host.server(), 2));
    ASSERT_TRUE(w);
    w->setProperty("fitHeight", height);
    w->show();
    w->grabWindow();
    QQuickItem* done = child(w.get(), "summaryButton");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->property("text").toString(), "Done");
    const QRectF r = done->mapRectToScene(QRectF(0, 0, done->width(), done->height()));
    EXPECT_GT(r.top(), 0);
    EXPECT_LE(r.bottom(), double(height));
  }
}

// present() sizes the window for the screen it opens on.
TEST_F(WizardWindowTest, PresentFitsThePrimaryScreen) {
  wizard->present();
  ASSERT_TRUE(wizard->window());
  const int available = QGuiApplication::primaryScreen()->availableGeometry().height();
  // The same function gives the expected height, so this holds on whatever screen the test run
  // has; the numbers themselves are checked in the test above.
  EXPECT_EQ(wizard->window()->height(), PermissionWizard::fitHeight(available));
}

}  // namespace
