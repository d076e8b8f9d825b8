// What every TaskRunner promises (common/task_runner.h), run against each runner on a hand-driven clock:
// the host's manual main queue, a host SerialQueue carried by it, and the sidecar's SerialQueue.
#include "task_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "serial_queue.h"

namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TaskRunner;
using common::Timer;

// A runner and the means to move its clock and wait until what came due has run.
struct Driver {
  virtual ~Driver() = default;
  virtual TaskRunner& runner() = 0;
  virtual void advance(Duration d) = 0;
};

struct ManualMainQueue final : Driver {
  TaskRunner& runner() override { return clock; }
  void advance(Duration d) override { clock.advance(d); }
  base::ManualClock clock;
};

struct HostQueueOnMain final : Driver {
  TaskRunner& runner() override { return queue; }
  void advance(Duration d) override { main.clock.advance(d); }
  base::ScopedManualClock main;
  base::SerialQueue queue{"quillora.test", base::SerialQueue::Runs::onMainQueue};
};

struct SidecarQueue final : Driver {
  TaskRunner& runner() override { return queue; }
  void advance(Duration d) override {
    clock.advance(d);
    // Queued behind whatever came due by now (async puts the due delayed tasks first).
    std::promise<void> ran;
    queue.async([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  common::ManualQueueClock clock;
  common::SerialQueue queue{"test", clock};
};

using MakeDriver = std::function<std::unique_ptr<Driver>()>;

class TaskRunnerContract : public ::testing::TestWithParam<std::pair<std::string, MakeDriver>> {
 protected:
  void SetUp() override { d = GetParam().second(); }
  TaskRunner& r() { return d->runner(); }
  // Steps of at most `step`, so every runner sees each due time (a late sidecar queue skips missed beats).
  void advance(Duration total, Duration step = 100ms) {
    for (Duration done{0}; done < total; done += step) d->advance(std::min(step, total - done));
  }
  std::function<void()> note(std::string s) {
    return [this, s] {
      std::lock_guard lk(mu);
      seen.push_back(s);
    };
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return seen;
  }

  std::unique_ptr<Driver> d;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_P(TaskRunnerContract, DelayedTasksRunOnceAtTheirTimeAndTheirTimersThenEnd) {
  const auto t0 = r().now();
  Timer later = r().after(2s, note("2s"));
  Timer sooner = r().after(1s, note("1s"));
  Timer same = r().after(1s, note("1s, set second"));
  Timer zero = r().after(0s, note("0s"));
  advance(900ms);
  EXPECT_EQ(got(), (std::vector<std::string>{"0s"}));
  EXPECT_FALSE(zero.active());
  EXPECT_TRUE(later.active());
  advance(1200ms);
  EXPECT_EQ(got(), (std::vector<std::string>{"0s", "1s", "1s, set second", "2s"}));
  EXPECT_FALSE(later.active());
  EXPECT_FALSE(sooner.active());
  EXPECT_EQ(r().now() - t0, 2100ms);
  advance(5s);
  EXPECT_EQ(got().size(), 4u);
}

TEST_P(TaskRunnerContract, RepeatingKeepsItsFirstWaitAndThenItsInterval) {
  const auto t0 = r().now();
  std::vector<Duration> at;
  Timer tick = r().repeating(500ms, 2s, [&] { at.push_back(r().now() - t0); });
  Timer every = r().repeating(1s, note("every"));
  advance(5s);
  EXPECT_EQ(at, (std::vector<Duration>{500ms, 2500ms, 4500ms}));
  EXPECT_EQ(got().size(), 5u);
  EXPECT_TRUE(tick.active());
  tick.cancel();
  EXPECT_FALSE(tick.active());
  advance(3s);
  EXPECT_EQ(at.size(), 3u);
  EXPECT_EQ(got().size(), 8u);
}

// The meaning both programs now share: a Timer that goes, by any road, takes its task with it.
TEST_P(TaskRunnerContract, DestroyingOrOverwritingATimerCancelsItsTask) {
  { Timer dropped = r().after(1s, note("destroyed")); }
  Timer member = r().repeating(1s, note("overwritten"));
  member = r().after(1s, note("replacement"));
  Timer moved = r().after(1s, note("moved"));
  Timer target = std::move(moved);
  EXPECT_FALSE(moved.active());
  EXPECT_TRUE(target.active());
  // A task that replaces its own timer: the old one ends, the new one runs.
  Timer self;
  self = r().repeating(1s, [&] {
    note("self")();
    self = r().after(1s, note("self, once more"));
  });
  advance(4s);
  EXPECT_EQ(got(), (std::vector<std::string>{"replacement", "moved", "self", "self, once more"}));
}

INSTANTIATE_TEST_SUITE_P(
    Each, TaskRunnerContract,
    ::testing::Values(
        std::make_pair(std::string("ManualMainQueue"), MakeDriver([] { return std::make_unique<ManualMainQueue>(); })),
        std::make_pair(std::string("HostQueueOnMain"), MakeDriver([] { return std::make_unique<HostQueueOnMain>(); })),
        std::make_pair(std::string("SidecarQueue"), MakeDriver([] { return std::make_unique<SidecarQueue>(); }))),
    [](const auto& info) { return info.param.first; });

}  // namespace
