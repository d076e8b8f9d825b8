// The sidecar's serial queue: one thread, FIFO order, delayed and repeating tasks on a hand-driven clock,
// cancellation (by cancel() or by letting the Timer go), and an end that runs what was queued and joins
// the thread. What every task runner promises is tested with the host's in tests/base/task_runner_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_queue.h"

using common::ManualQueueClock;
using common::SerialQueue;
using namespace std::chrono_literals;

namespace {

// What the queue's tasks recorded, in the order they ran.
class Record {
 public:
  common::Task add(std::string s) {
    return [this, s] {
      std::lock_guard lk(mu_);
      items_.push_back(s);
    };
  }
  std::vector<std::string> items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// Waits until every task queued before it (and everything due before it) has run.
void drain(SerialQueue& q) {
  std::promise<void> p;
  q.async([&] { p.set_value(); });
  ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
}

TEST(SerialQueue, RunsTasksFromManyThreadsOneAtATimeInTheirOrderOnItsOwnThread) {
  SerialQueue q("test");
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, offQueue{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k)
        q.async([&, t, k] {
          if (running.fetch_add(1) != 0) overlapped = true;
          if (!q.isCurrent()) offQueue = true;
          seen[size_t(t)].push_back(k);
          running.fetch_sub(1);
        });
    });
  for (auto& p : posters) p.join();
  drain(q);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offQueue);
  EXPECT_FALSE(q.isCurrent());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[size_t(t)].size(), size_t(kEach));
    for (int k = 0; k < kEach; ++k) EXPECT_EQ(seen[size_t(t)][size_t(k)], k);
  }
}

TEST(SerialQueue, DelayedTasksRunWhenTheirTimeComesInDueOrder) {
  ManualQueueClock clock;
  SerialQueue q("test", clock);
  Record r;
  auto t5 = q.after(5s, r.add("5s"));
  auto t2 = q.after(2s, r.add("2s"));
  auto t2b = q.after(2s, r.add("2s second"));
  auto now = q.after(0s, r.add("now"));
  q.async(r.add("queued"));
  drain(q);
  EXPECT_EQ(r.items(), (std::vector<std::string>{"now", "queued"}));
  clock.advance(1999ms);
  drain(q);
  EXPECT_EQ(r.items().size(), 2u);
  clock.advance(1ms);
  q.async(r.add("after the 2 s came"));
  drain(q);
  clock.advance(2999ms);
  drain(q);
  clock.advance(1ms);
  drain(q);
  EXPECT_EQ(r.items(), (std::vector<std::string>{"now", "queued", "2s", "2s second", "after the 2 s came", "5s"}));
}

// The work a delayed task queues is part of it: it runs before the next delayed task, even one due at once.
TEST(SerialQueue, WorkADelayedTaskQueuesRunsBeforeTheNextDelayedTask) {
  ManualQueueClock clock;
  SerialQueue q("test", clock);
  Record r;
  std::promise<void> secondRan;
  auto first = q.after(1s, [&] {
    r.add("first")();
    q.async(r.add("queued by first"));
  });
  auto second = q.after(1s, [&] {
    r.add("second")();
    secondRan.set_value();
  });
  clock.advance(1s);  // nothing is queued from here: the queue takes what came due by itself
  ASSERT_EQ(secondRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.items(), (std::vector<std::string>{"first", "queued by first", "second"}));
}

TEST(SerialQueue, RepeatingTasksKeepTheirBeatSkipWhatWasMissedAndStopWhenCancelled) {
  ManualQueueClock clock;
  SerialQueue q("test", clock);
  std::vector<int64_t> at;  // queue only, read after drain
  const auto start = clock.now();
  common::Timer tick = q.repeating(1s, 1s, [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  });
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    drain(q);
  }
  EXPECT_EQ(at, (std::vector<int64_t>{1000, 2000, 3000}));
  clock.advance(3500ms);  // late by three beats: one run, then on the 1 s beat again
  drain(q);
  clock.advance(500ms);
  drain(q);
  EXPECT_EQ(at, (std::vector<int64_t>{1000, 2000, 3000, 6500, 7000}));
  // Cancelled from the queue itself, the task is sure not to run again.
  q.async([&] { tick.cancel(); });
  drain(q);
  EXPECT_FALSE(tick.active());
  clock.advance(5s);
  drain(q);
  EXPECT_EQ(at.size(), 5u);
}

TEST(SerialQueue, ACancelledDelayedTaskNeverRuns) {
  ManualQueueClock clock;
  SerialQueue q("test", clock);
  Record r;
  common::Timer a = q.after(1s, r.add("a"));
  common::Timer b = q.after(1s, r.add("b"));
  // c comes due first and cancels b before b's turn.
  common::Timer c = q.after(500ms, [&] { b.cancel(); });
  a.cancel();
  clock.advance(1s);
  drain(q);
  EXPECT_TRUE(r.items().empty());
}

TEST(SerialQueue, FinishRunsWhatWasQueuedDropsWhatWasDelayedAndJoins) {
  ManualQueueClock clock;
  Record r;
  std::thread::id worker;
  {
    SerialQueue q("test", clock);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    q.async([&, open] {
      worker = std::this_thread::get_id();
      open.wait();
    });
    for (int i = 0; i < 3; ++i) q.async(r.add("queued " + std::to_string(i)));
    auto later = q.after(1s, r.add("delayed"));
    auto finisher = std::async(std::launch::async, [&] { q.finish(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(finisher.wait_for(0ms), std::future_status::timeout) << "finish waits for the running task";
    gate.set_value();
    finisher.get();
    EXPECT_FALSE(later.active()) << "dropped by finish()";
    clock.advance(2s);
    q.async(r.add("after finish"));
    auto timer = q.after(0s, r.add("after finish, delayed"));
    EXPECT_FALSE(timer.active());
    q.finish();  // again: nothing more to do
  }
  EXPECT_EQ(r.items(), (std::vector<std::string>{"queued 0", "queued 1", "queued 2"}));
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
}

// The signalling object declares its Timers before its queue, so they go after it: a handle whose queue
// has ended is inert, however it is let go.
TEST(SerialQueue, ATimerOutlivesItsQueueHarmlessly) {
  ManualQueueClock clock;
  Record r;
  common::Timer once, beat;
  {
    SerialQueue q("test", clock);
    once = q.after(1s, r.add("once"));
    beat = q.repeating(1s, 1s, r.add("beat"));
    EXPECT_TRUE(once.active());
  }
  EXPECT_FALSE(once.active()) << "dropped when its queue ended";
  EXPECT_FALSE(beat.active());
  clock.advance(5s);
  beat.cancel();
  once = common::Timer();
  EXPECT_TRUE(r.items().empty());
}

// A Timer let go on another thread while its task runs: that run finishes and no other follows.
TEST(SerialQueue, DestroyingATimerOnAnotherThreadEndsItsRepeatsAfterTheRunUnderWay) {
  ManualQueueClock clock;
  SerialQueue q("test", clock);
  std::promise<void> started, release;
  std::shared_future<void> open = release.get_future().share();
  std::atomic<int> runs{0};
  auto tick = std::make_unique<common::Timer>(q.repeating(1s, 1s, [&, open] {
    if (++runs > 1) return;
    started.set_value();
    open.wait();
  }));
  clock.advance(1s);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  tick.reset();
  release.set_value();
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    drain(q);
  }
  EXPECT_EQ(runs.load(), 1);
}

// What a task captures is let go on the queue's thread, right after the task ran, not by whoever ends it.
TEST(SerialQueue, WhatATaskHoldsIsReleasedOnTheQueue) {
  SerialQueue q("test");
  std::promise<bool> releasedOnQueue;
  struct Probe {
    SerialQueue& q;
    std::promise<bool>& p;
    ~Probe() { p.set_value(q.isCurrent()); }
  };
  std::promise<void> gate;
  q.async([open = gate.get_future().share()] { open.wait(); });
  std::shared_ptr<Probe> probe(new Probe{q, releasedOnQueue});
  q.async([probe] {});
  probe.reset();  // the task's copy is now the last
  gate.set_value();
  auto f = releasedOnQueue.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
