#include "desktop/edge_detector.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/displays.h"
#include "support/fake_desktop.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// Displays and pointer that the test moves; read on the watcher's queue.
class FakeDesktop final : public platform::DisplaySource, public fakes::InertSink {
 public:
  FakeDesktop() {
    // The main display and a second one to its left, which never counts.
    ds_ = {{1, QRect(0, 0, 1440, 900), true, "main"}, {2, QRect(-1920, 0, 1920, 1080), false, "left"}};
  }
  void setPointer(QPointF p) {
    std::lock_guard lk(mu_);
    pointer_ = p;
  }
  void setDisplays(std::vector<platform::Display> ds) {
    std::lock_guard lk(mu_);
    ds_ = std::move(ds);
  }
  std::vector<QPointF> warps() {
    std::lock_guard lk(mu_);
    return warps_;
  }
  std::vector<platform::Display> displays() override {
    std::lock_guard lk(mu_);
    return ds_;
  }
  std::optional<QPointF> pointer() override {
    std::lock_guard lk(mu_);
    return pointer_;
  }
  void warpPointer(QPointF to) override {
    std::lock_guard lk(mu_);
    warps_.push_back(to);
    pointer_ = to;
  }
  std::optional<QPointF> pointerLocation() override { return pointer(); }

 private:
  std::mutex mu_;
  std::vector<platform::Display> ds_;
  QPointF pointer_{700, 400};
  std::vector<QPointF> warps_;
};

// What the watcher reported, as "left 0.25" and "cancel", in order.
class Reports {
 public:
  void edge(const QString& side, double y) {
    std::lock_guard lk(mu_);
    lines_.push_back(side.toStdString() + " " + QString::number(y).toStdString());
    cv_.notify_all();
  }
  void cancel() {
    std::lock_guard lk(mu_);
    lines_.push_back("cancel");
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The watcher's queue runs on the main queue here, so the manual clock drives every poll.
class EdgeLogic : public ::testing::Test {
 protected:
  void TearDown() override { watcher.reset(); }
  // Moves the pointer and lets one poll interval go by.
  void at(double x, double y) {
    desk.setPointer({x, y});
    mc.clock.advance(EdgeDetector::kPollInterval);
  }
  base::ScopedManualClock mc;
  FakeDesktop desk;
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.input = fakes::borrow(desk);
    b.displays = fakes::borrow(desk);
  });
  Reports reports;
  std::unique_ptr<EdgeDetector> watcher =
      std::make_unique<EdgeDetector>([this](const QString& s, double y) { reports.edge(s, y); },
                                     [this] { reports.cancel(); }, *desktop, base::SerialQueue::Runs::onMainQueue);
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(EdgeLogic, OneReportPerContactAndOneCancelPerLeaving) {
  watcher->arm({"left", "right"});
  at(0, 225);
  at(0, 225);
  at(-50, 300);  // further out, on the other display: still the same contact
  at(100, 225);
  at(100, 225);
  at(0, 225);
  EXPECT_EQ(reports.lines(), (Lines{"left 0.25", "cancel", "left 0.25"}));
}

TEST_F(EdgeLogic, WhereEachSideBegins) {
  watcher->arm({"right", "bottom"});
  at(1438, 450);
  at(1439, 450);
  at(700, 898);
  at(700, 899);
  at(700, 5000);  // far below: the position along the edge is still on the display
  EXPECT_EQ(reports.lines(), (Lines{"right 0.5", "cancel", "bottom 0.486111"}));
}

// Two global units per point (GNOME's logical layout at scale 2, Xwayland counting the monitor's pixels):
// the desktop keeps the pointer a point short of the far ends, so that is where those edges begin.
TEST_F(EdgeLogic, WhereTheFarSidesBeginWhenAPointIsTwoUnits) {
  platform::Display main{1, QRect(0, 0, 2880, 1800), true, "main"};
  main.backingScale = main.unitsPerPoint = 2.0;
  desk.setDisplays({main});
  watcher->arm({"right", "bottom"});
  at(2877.5, 900);
  at(2878, 900);
  at(700, 1797.5);
  at(700, 1798);
  EXPECT_EQ(reports.lines(), (Lines{"right 0.5", "cancel", "bottom 0.243056"}));
}

TEST_F(EdgeLogic, CornersAndSlidesBetweenSides) {
  watcher->arm({"left", "top"});
  at(0, 0);  // the corner counts as left
  at(0, 300);
  at(0, 0);
  at(360, 0);  // straight into the top edge: no cancel in between
  at(-100, -100);
  EXPECT_EQ(reports.lines(), (Lines{"left 0", "top 0.25", "left 0"}));
}

TEST_F(EdgeLogic, ArmingAndDisarming) {
  watcher->arm({"Left", "LEFT", "west"});  // only the four exact names ever match
  at(0, 450);
  EXPECT_TRUE(reports.lines().empty());
  EXPECT_TRUE(watcher->isArmedForTesting());

  watcher->arm({"left"});  // re-arming while touching reports the contact again
  at(0, 450);
  watcher->arm({"left"});
  at(0, 450);
  EXPECT_EQ(reports.lines(), (Lines{"left 0.5", "left 0.5"}));

  watcher->disarm();  // on the edge: no cancel
  EXPECT_FALSE(watcher->isArmedForTesting());
  at(100, 450);
  watcher->arm({});
  EXPECT_FALSE(watcher->isArmedForTesting());
  EXPECT_EQ(reports.lines().size(), 2u);
}

TEST_F(EdgeLogic, ParkAndEnter) {
  watcher->arm({"left"});
  watcher->park("right", 0.5);
  EXPECT_FALSE(watcher->isArmedForTesting());
  watcher->park("bottom", 0.1);
  watcher->park("top", 0.5);
  watcher->park("nowhere", 0.9);  // the centre
  watcher->enter("left", 0.25);
  watcher->enter("bottom", 1.0);
  // Positions from the phone never leave the display, whatever they hold.
  watcher->enter("right", std::numeric_limits<double>::quiet_NaN());
  watcher->enter("top", -1e308);
  watcher->enter("left", std::numeric_limits<double>::infinity());
  const std::vector<QPointF> want = {{1435, 450}, {144, 895}, {720, 4}, {720, 450}, {0, 225},
                                     {1439, 899}, {1439, 0},  {0, 0},   {0, 899}};
  EXPECT_EQ(desk.warps(), want);
}

TEST_F(EdgeLogic, EnterLeavesTheWatcherArmedAndIsReported) {
  watcher->arm({"left"});
  watcher->enter("left", 0.25);
  mc.clock.advance(EdgeDetector::kPollInterval);
  EXPECT_TRUE(watcher->isArmedForTesting());
  EXPECT_EQ(reports.lines(), (Lines{"left 0.25"}));
}

TEST_F(EdgeLogic, PollsEverySixteenMillisecondsWhileArmed) {
  watcher->arm({"top"});
  mc.clock.runPending();  // the first poll comes at once
  desk.setPointer({720, 0});
  mc.clock.advance(EdgeDetector::kPollInterval - std::chrono::milliseconds(1));
  EXPECT_TRUE(reports.lines().empty());
  mc.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(reports.lines(), (Lines{"top 0.5"}));
  desk.setPointer({720, 10});
  mc.clock.advance(EdgeDetector::kPollInterval);
  EXPECT_EQ(reports.lines(), (Lines{"top 0.5", "cancel"}));
  watcher->disarm();
  desk.setPointer({720, 0});
  mc.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(reports.lines().size(), 2u);
  EXPECT_EQ(mc.clock.pendingTimers(), 0u);  // a disarmed watcher keeps no timer
}

// Against a real X server: the watcher polls over its own connection while another client moves the pointer.
TEST(EdgeX11, ReportsCrossingsOfTheMainDisplayAndPlacesThePointer) {
  XvfbServer x(QStringLiteral("2560x1080x24"));
  ASSERT_TRUE(x.ok());
  const auto desktop = platform::makeLinuxDesktop();
  desktop->displays().displays();            // drops this thread's connection to an earlier test's server, if any
  ::Display* mover = XOpenDisplay(nullptr);  // also keeps the server from resetting the monitors
  ASSERT_TRUE(mover);
  // Main display on the right half.
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "screen"}), 0);
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "*R", "1280/338x1080/190+1280+0", "none"}), 0);
  auto main = platform::mainDisplay(desktop->displays().displays());
  ASSERT_TRUE(main);
  ASSERT_EQ(main->frame, QRect(1280, 0, 1280, 1080));

  auto warp = [&](int px, int py) {
    XWarpPointer(mover, 0, DefaultRootWindow(mover), 0, 0, 0, 0, px, py);
    XSync(mover, False);
  };
  auto pointer = [&] {
    desktop->input().pointerLocation();  // the sink's warp has been processed
    Window r, c;
    int rx, ry, wx, wy;
    unsigned m;
    XQueryPointer(mover, DefaultRootWindow(mover), &r, &c, &rx, &ry, &wx, &wy, &m);
    return QPoint(rx, ry);
  };

  Reports reports;
  EdgeDetector watcher([&](const QString& s, double y) { reports.edge(s, y); }, [&] { reports.cancel(); }, *desktop);
  warp(1800, 500);
  watcher.arm({"left", "right"});
  warp(1280, 270);  // the main display's left edge, a quarter down
  ASSERT_TRUE(reports.waitForCount(1));
  std::this_thread::sleep_for(100ms);  // resting there for several polls reports nothing more
  warp(1500, 270);
  ASSERT_TRUE(reports.waitForCount(2));
  warp(2559, 810);
  ASSERT_TRUE(reports.waitForCount(3));
  EXPECT_EQ(reports.lines(), (Lines{"left 0.25", "cancel", "right 0.75"}));

  watcher.park("right", 0.5);
  EXPECT_EQ(pointer(), QPoint(2555, 540));
  EXPECT_FALSE(watcher.isArmedForTesting());
  watcher.enter("left", 0.25);
  EXPECT_EQ(pointer(), QPoint(1280, 270));
  XCloseDisplay(mover);
}
