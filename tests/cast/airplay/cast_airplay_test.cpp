// The mirroring automation against a tree the test builds: which controls it presses, when it gives up,
// how often it reports a PIN prompt and a change of the display topology.
#include "cast/airplay/cast_airplay.h"

#include <gtest/gtest.h>

#include "cast/cast_fakes.h"
#include "protocol/host_log.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using platform::AccessibleRole;

namespace {

// The mirroring menu as the automation expects it: an item in the menu bar, a panel window with the
// mirroring control, and a device list in the same window.
struct ControlCenter {
  // The tree holds these same nodes, so a test can retitle one or clear its actions in mid-run and
  // read its press count afterwards.
  std::shared_ptr<FakeNode> app, item, panel, toggle, list;

  // With the defaults the item can be recognised by its identifier alone, as its description stays
  // empty. Tests that need another way in, or none, pass both values.
  ControlCenter(FakeTree& tree, QString itemId = QStringLiteral("com.apple.menuextra.controlcenter"),
                QString itemDesc = {}) {
    app = tree.addApp(CastAirPlay::controlCenterId());
    auto bar = app->add(node(AccessibleRole::other));
    item = bar->add(node(AccessibleRole::menuBarItem, {}, itemDesc, itemId, true));
    // The panel is in the tree from the start and is not built in answer to a press on the item,
    // so only the item's press count shows that the first step took place.
    panel = app->add(node(AccessibleRole::other, QStringLiteral("Control Center")), true);
    auto group = panel->add(node(AccessibleRole::other));
    // The control sits one level down, inside a group, so a search of the panel's direct children
    // alone would miss it.
    toggle = group->add(node(AccessibleRole::checkBox, QStringLiteral("Screen Mirroring"), {}, {}, true));
    list = panel->add(node(AccessibleRole::other));
  }
  // Rows have the same role as the mirroring control, so only their labels tell them apart from it
  // and from each other.
  std::shared_ptr<FakeNode> row(const QString& title, const QString& desc = {}) {
    return list->add(node(AccessibleRole::checkBox, title, desc, {}, true));
  }
};

class CastAirPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    airplay.onPicked = [this] { ++picked; };
    airplay.onTriggerFailed = [this] { ++failed; };
    airplay.onPinRequired = [this] { ++pinReports; };
    airplay.onMirrorChange = [this](bool on) { mirrorReports.push_back(on); };
  }
  // The flush comes before the path changes, so that lines still waiting land in this test's own
  // log and not in the default one.
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  // Runs the work already due on the manual clock before flushing, so that lines written by queued
  // callbacks are in the text too. The text covers the whole test, including earlier rows of a
  // case table.
  QString log() {
    clock.clock.runPending();
    HostLog::flush();
    return hostLogText(dir.file("host.log"));
  }

  // Declared first, so the manual clock is in place before the automation is built and is
  // destroyed only after it.
  base::ScopedManualClock clock;
  TempDir dir;
  // The test's displays with this accessibility tree.
  std::unique_ptr<platform::Desktop> desktopWith(FakeTree& t) {
    return fakes::desktop([&](fakes::Backends& b) {
      b.displays = fakes::borrow(displays);
      b.accessibility = fakes::borrow(t);
    });
  }

  // The order of these members matters: the desktop borrows the displays and the tree, and the
  // automation holds on to the desktop. Each must be built before its user and outlive it.
  FakeDisplays displays;
  FakeTree tree;
  std::unique_ptr<platform::Desktop> desktop = desktopWith(tree);
  CastAirPlay airplay{*desktop};
  int picked = 0, failed = 0, pinReports = 0;
  std::vector<bool> mirrorReports;
};

}  // namespace

TEST_F(CastAirPlayTest, PressesTheRowThatMatchesTheTargetName) {
  struct Case {
    const char* name;
    QString target;
    std::vector<std::pair<QString, QString>> rows;  // title, description
    int pressed;                                    // index into rows, -1 for none
  };
  // Labels are compared trimmed and without regard to case. "Den" may match inside a label, so
  // "Garden" wins by coming first, while the two letters of "TV" must be the whole label. A blank
  // target would equal the blank rows once trimmed, so it has to be refused outright.
  const std::vector<Case> cases = {
      {"short name matches only whole labels", "TV", {{"Living Room TV", ""}, {"TV", ""}}, 1},
      {"short name inside a label is no match", "tv", {{"Living Room TV", ""}}, -1},
      {"case and blanks do not matter", "Living Room TV ", {{"living room tv", ""}}, 0},
      {"a longer name inside a label matches, first in order", "Den", {{"Garden", ""}, {"Den", ""}}, 0},
      {"the description counts like the title", "Kitchen", {{"", " kitchen "}}, 0},
      {"an all-blank name matches nothing", "   ", {{"", ""}, {"   ", ""}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree and automation, so press counts start at zero. The clock and the
    // log are shared by all cases.
    FakeTree t;
    ControlCenter cc(t);
    std::vector<std::shared_ptr<FakeNode>> rows;
    for (const auto& [title, desc] : c.rows) rows.push_back(cc.row(title, desc));
    const auto desktopOfT = desktopWith(t);
    CastAirPlay a(*desktopOfT);
    int pickedHere = 0, failedHere = 0;
    a.onPicked = [&] { ++pickedHere; };
    a.onTriggerFailed = [&] { ++failedHere; };
    a.startTrigger(c.target);
    // Twenty seconds is well past the 8 s limit of the row search, so a case without a match has
    // failed by now, and a second press would show in the counts.
    clock.clock.advanceSeconds(20);
    EXPECT_EQ(cc.item->presses, 1);
    EXPECT_EQ(cc.toggle->presses, 1);
    // With -1 expected, no index is equal to it, so every row must stay unpressed.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->presses, static_cast<int>(i) == c.pressed ? 1 : 0) << i;
    EXPECT_EQ(pickedHere, c.pressed >= 0 ? 1 : 0);
    EXPECT_EQ(failedHere, c.pressed >= 0 ? 0 : 1);
  }
  // The log holds all six cases, and two of them expect no row: "tv" inside "Living Room TV", and
  // the blank name.
  EXPECT_EQ(log().count("cast trigger fail target"), 2);
}

TEST_F(CastAirPlayTest, FindsTheMenuItemByIdentifierOrByDescriptionAlone) {
  struct Case {
    const char* name;
    QString id, desc;
    bool found;
  };
  // The description has to equal the words once trimmed and lowercased: "  Control Center\n"
  // passes, "Open Control Center" does not. The last two cases also carry identifiers without the
  // wanted ending, so nothing else can rescue them.
  const std::vector<Case> cases = {
      {"identifier ends with controlcenter", "com.apple.menuextra.controlcenter", "", true},
      {"description alone, trimmed and lowercased", "com.apple.menuextra.clock", "  Control Center\n", true},
      {"description only containing the words", "x", "Open Control Center", false},
      {"neither", "com.apple.menuextra.clock", "Clock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    ControlCenter cc(t, c.id, c.desc);
    cc.row(QStringLiteral("Living Room"));
    const auto desktopOfT = desktopWith(t);
    CastAirPlay a(*desktopOfT);
    int pickedHere = 0, failedHere = 0;
    a.onPicked = [&] { ++pickedHere; };
    a.onTriggerFailed = [&] { ++failedHere; };
    a.startTrigger(QStringLiteral("Living Room"));
    clock.clock.advanceSeconds(20);
    EXPECT_EQ(cc.item->presses, c.found ? 1 : 0);
    EXPECT_EQ(pickedHere, c.found ? 1 : 0);
    EXPECT_EQ(failedHere, c.found ? 0 : 1);
  }
}

TEST_F(CastAirPlayTest, PressesTheNearestPressableAncestor) {
  ControlCenter cc(tree);
  // A cell that cannot be pressed, two levels below the row that can.
  auto row = cc.list->add(node(AccessibleRole::row, {}, {}, {}, true));
  // This level cannot be pressed either, so the climb from the cell has to go on past its direct
  // parent to reach the row.
  auto inner = row->add(node(AccessibleRole::other));
  auto cell = inner->add(node(AccessibleRole::cell, QStringLiteral("Bedroom")));
  airplay.startTrigger(QStringLiteral("Bedroom"));
  clock.clock.advanceSeconds(1);
  EXPECT_EQ(cell->presses, 0);
  EXPECT_EQ(row->presses, 1);
  EXPECT_EQ(picked, 1);
}

TEST_F(CastAirPlayTest, EachStepRunsOutAtItsOwnTimeLimit) {
  struct Case {
    const char* name;
    bool withApp, withToggle;
    double failsAfter;  // seconds from the start
    const char* line;
  };
  // The limits are 3, 5 and 8 s, each counted from the start of its own step. They can be measured
  // from the start of the trigger because the steps before the failing one hit at once.
  const std::vector<Case> cases = {
      {"no mirroring menu", false, false, 3.0, "cast trigger fail cc"},
      {"no mirroring control", true, false, 5.0, "cast trigger fail mirroring"},
      {"no such receiver", true, true, 8.0, "cast trigger fail target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    if (c.withApp) {
      // The struct goes out of scope at the end of this block. The nodes live on because the tree
      // holds them.
      ControlCenter cc(t);
      // Retitling the control leaves a pressable check box in the panel, so the step must go by
      // the title and not by the role.
      if (!c.withToggle) cc.toggle->nodeTitle = QStringLiteral("Focus");
    }
    const auto desktopOfT = desktopWith(t);
    CastAirPlay a(*desktopOfT);
    int failedHere = 0;
    a.onTriggerFailed = [&] { ++failedHere; };
    a.startTrigger(QStringLiteral("Nowhere"));
    // Brackets the limit: for the 3 s case nothing may have failed at 2.95 s, and the failure must
    // be in by 3.25 s, which leaves room for the attempt that notices the deadline.
    clock.clock.advanceSeconds(c.failsAfter - 0.05);
    EXPECT_EQ(failedHere, 0);
    clock.clock.advanceSeconds(0.3);
    EXPECT_EQ(failedHere, 1);
    EXPECT_FALSE(a.stepRunning());
    clock.clock.advanceSeconds(30);
    EXPECT_EQ(failedHere, 1);  // nothing is retried
    // The log grows from case to case, but each case waits for a different line, so an earlier one
    // cannot satisfy the check.
    EXPECT_TRUE(log().contains(c.line));
  }
}

TEST_F(CastAirPlayTest, AHitOnTheAttemptPastTheDeadlineStillCounts) {
  ControlCenter cc(tree);
  auto row = cc.row(QStringLiteral("Office"));
  // Under another title the row is missed by every search until the title is put back.
  row->nodeTitle = QStringLiteral("Hidden");
  airplay.startTrigger(QStringLiteral("Office"));
  clock.clock.runPending();  // the first two steps hit at once; the row search starts now
  // The row shows exactly when the 8 s run out: the search at that moment still wins.
  clock.clock.advanceSeconds(7.9);
  row->nodeTitle = QStringLiteral("Office");
  // This takes the clock to 8.2 s, past the limit, so the attempt that would report the failure
  // has to search first and report only after a miss.
  clock.clock.advanceSeconds(0.3);
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(failed, 0);
}

TEST_F(CastAirPlayTest, StartingTheTriggerCancelsATeardown) {
  ControlCenter cc(tree);
  cc.item->nodeActions.clear();  // the teardown cannot get past its first step
  // The description is empty already, so without an identifier the item matches in neither way.
  // The trigger then fails at its first step as well.
  cc.item->id.clear();
  airplay.teardownMirror(QStringLiteral("TV"));
  // The teardown must still be trying at this point. Had it given up within the second, its
  // failure line would be in the log checked below.
  clock.clock.advanceSeconds(1);
  airplay.startTrigger(QStringLiteral("TV"));
  clock.clock.advanceSeconds(10);
  EXPECT_FALSE(log().contains("cast teardown fail")) << log().toStdString();
  EXPECT_TRUE(log().contains("cast trigger fail cc"));
}

TEST_F(CastAirPlayTest, TheSamePromptIsReportedOnceAndANewOneAgain) {
  auto agent = tree.addApp(QStringLiteral("com.apple.AirPlayUIAgent"));
  auto win = agent->add(node(AccessibleRole::other), true);
  auto box = win->add(node(AccessibleRole::other));
  // The tree has no mirroring menu, so no step can succeed here. The search for a prompt runs
  // beside the steps and does not wait for them.
  airplay.startTrigger(QStringLiteral("TV"));

  auto field = node(AccessibleRole::textField);
  field->secure = true;
  box->add(field);
  clock.clock.advanceSeconds(2.0);  // four scans see the same prompt
  EXPECT_EQ(pinReports, 1);
  EXPECT_EQ(airplay.pinField(), field);

  box->kids.clear();  // the prompt closes
  // Half a second is one scan, enough to notice that the field is gone and forget it.
  clock.clock.advanceSeconds(0.5);
  EXPECT_EQ(airplay.pinField(), nullptr);
  // The very same node comes back, so a report depends on the prompt having been absent in
  // between, not on a new object.
  box->add(field);
  clock.clock.advanceSeconds(1.0);
  EXPECT_EQ(pinReports, 2);
  EXPECT_EQ(log().count("cast pin dialog"), 2);

  // The field is still in the tree, so the null below shows that stopping drops the remembered
  // field.
  airplay.stopPinWatcher();
  clock.clock.advanceSeconds(2.0);
  EXPECT_EQ(pinReports, 2);
  EXPECT_EQ(airplay.pinField(), nullptr);
}

TEST_F(CastAirPlayTest, AMirrorChangeIsReportedOnce) {
  airplay.startTrigger(QStringLiteral("TV"));
  clock.clock.advanceSeconds(3);
  // Nothing is mirrored yet, so these calls find the state the watcher already knows and must stay
  // silent.
  airplay.displaysReconfigured();
  airplay.displaysReconfigured();
  clock.clock.runPending();
  EXPECT_TRUE(mirrorReports.empty());

  displays.mirrored = true;
  airplay.displaysReconfigured();  // the reconfiguration sees it first
  clock.clock.runPending();
  clock.clock.advanceSeconds(3);  // the timer then finds nothing new
  EXPECT_EQ(mirrorReports, std::vector<bool>{true});

  displays.mirrored = false;
  // No reconfiguration is announced this time, so the timer alone has to notice the change within
  // the second.
  clock.clock.advanceSeconds(1);
  EXPECT_EQ(mirrorReports, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log().contains("cast mirror up"));
  EXPECT_TRUE(log().contains("cast mirror down"));

  airplay.stopWatchers();
  // A change after the stop, with time for the timer to run, must leave the two earlier reports as
  // they are.
  displays.mirrored = true;
  clock.clock.advanceSeconds(3);
  EXPECT_EQ(mirrorReports.size(), 2u);
}
