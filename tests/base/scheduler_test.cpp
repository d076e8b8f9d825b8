#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <vector>

using namespace base;

TEST(ManualClock, TimersFireAtTheirDeadlinesInOrder) {
  ManualClock c;
  std::vector<std::pair<int, double>> fired;
  auto t1 = c.after(seconds(2), [&] { fired.push_back({1, toSeconds(c.now())}); });
  auto t2 = c.after(seconds(1), [&] { fired.push_back({2, toSeconds(c.now())}); });
  auto t3 = c.after(seconds(1), [&] { fired.push_back({3, toSeconds(c.now())}); });
  c.advanceSeconds(0.5);
  EXPECT_TRUE(fired.empty());
  c.advanceSeconds(10);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(2, 1.0));
  EXPECT_EQ(fired[1], std::make_pair(3, 1.0));  // same deadline: order of arming
  EXPECT_EQ(fired[2], std::make_pair(1, 2.0));
  EXPECT_FALSE(t1.active());
  EXPECT_DOUBLE_EQ(toSeconds(c.now()), 10.5);
}

TEST(ManualClock, CancelAndDestroyStopATimer) {
  ManualClock c;
  int n = 0;
  auto a = c.after(seconds(1), [&] { ++n; });
  {
    auto b = c.after(seconds(1), [&] { n += 10; });
  }
  a.cancel();
  c.advanceSeconds(5);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c.pendingTimers(), 0u);
}

TEST(ManualClock, RepeatRunsOncePerIntervalAndTasksMayRearm) {
  ManualClock c;
  int ticks = 0;
  Timer rep = c.repeating(seconds(1.5), [&] { ++ticks; });
  c.advanceSeconds(1.4);
  EXPECT_EQ(ticks, 0);
  c.advanceSeconds(0.1);
  EXPECT_EQ(ticks, 1);
  c.advanceSeconds(4.5);
  EXPECT_EQ(ticks, 4);
  rep.cancel();
  c.advanceSeconds(10);
  EXPECT_EQ(ticks, 4);

  // A task that arms another timer inside advance(): the new one fires within the same advance.
  Timer inner;
  int innerRuns = 0;
  Timer outer = c.after(seconds(1), [&] { inner = c.after(seconds(1), [&] { ++innerRuns; }); });
  c.advanceSeconds(3);
  EXPECT_EQ(innerRuns, 1);
}

TEST(ManualClock, AsyncTasksRunBeforeTimersAndFromOtherThreads) {
  ManualClock c;
  std::vector<int> order;
  auto t = c.after(Duration(0), [&] { order.push_back(2); });
  std::thread th([&] { c.async([&] { order.push_back(1); }); });
  th.join();
  c.runPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtScheduler, AsyncAndTimersRunOnTheEventLoop) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtScheduler s;
  std::vector<int> order;
  QElapsedTimer el;
  el.start();
  Timer cancelled = s.after(seconds(0.01), [&] { order.push_back(99); });
  cancelled.cancel();
  // The repeat ends the loop once it ran twice after the one-shot: on a slow machine the first turn of the
  // loop may come after both are due, when each fires once.
  int repsAfterOneShot = 0;
  Timer rep = s.repeating(seconds(0.01), [&] {
    if (order.size() == 2 && ++repsAfterOneShot == 2) QCoreApplication::quit();
  });
  Timer t = s.after(seconds(0.05), [&] {
    order.push_back(2);
    EXPECT_GE(el.elapsed(), 45);
  });
  Timer giveUp = s.after(seconds(30), [] { QCoreApplication::quit(); });
  std::thread([&] { s.async([&] { order.push_back(1); }); }).join();
  app.exec();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(repsAfterOneShot, 2);
}

TEST(QtScheduler, ARepeatingTimerWaitsItsFirstDelayOnceThenItsInterval) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtScheduler s;
  int soon = 0, late = 0;
  // First at once, then every 30 s: one run in the test's fifth of a second.
  Timer first = s.repeating(Duration(0), seconds(30), [&] { ++soon; });
  // First after 30 s, then every 10 ms: none.
  Timer interval = s.repeating(seconds(30), seconds(0.01), [&] { ++late; });
  Timer end = s.after(seconds(0.2), [] { QCoreApplication::quit(); });
  app.exec();
  EXPECT_EQ(soon, 1);
  EXPECT_EQ(late, 0);
}
