#pragma once
// The main queue: a TaskRunner (common/task_runner.h) whose tasks run on the main thread.
//
// Production runs tasks on the Qt event loop of the main thread. Tests install a ManualClock: time stands
// still until the test advances it, and due tasks then run at once, in order, on the test's thread.
// All Server state lives on the main queue; other threads hop onto it with async(). after() and repeating(),
// and cancelling their timers, are for the main queue only.
#include <chrono>
#include <memory>

#include "task_runner.h"

class QObject;

namespace base {

// The host's names for the shared task vocabulary (common/task_runner.h).
using common::Duration;
using common::Instant;
using common::Task;
using common::TaskRunner;
using common::Timer;
using common::TimerState;

constexpr Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The main queue in force: the Qt one unless a test installed another.
TaskRunner& mainQueue();
// Installs s as the main queue (nullptr restores the Qt one). For tests and start-up.
void setMainQueue(TaskRunner* s);

// Runs the Qt scheduler's work; requires a QCoreApplication. Its tasks and timers belong to the thread of
// `context` (the application's main thread when none is given), whose event loop runs them; after and
// repeating are called on that thread.
class QtScheduler final : public TaskRunner {
 public:
  explicit QtScheduler(QObject* context = nullptr) : context_(context) {}
  Instant now() const override;
  void async(Task task) override;
  [[nodiscard]] Timer after(Duration delay, Task task) override;
  [[nodiscard]] Timer repeating(Duration first, Duration interval, Task task) override;
  using TaskRunner::repeating;

 private:
  QObject* context() const;
  QObject* const context_;
};

// Deterministic time for tests: the sidecar's ManualQueueClock, with the queue rules of common/task_queue.h.
// Tasks run only inside advance()/runPending(), on the caller's thread; async() from other threads is safe.
class ManualClock final : public TaskRunner {
 public:
  ManualClock();
  ~ManualClock() override;
  Instant now() const override;
  void async(Task task) override;
  [[nodiscard]] Timer after(Duration delay, Task task) override;
  [[nodiscard]] Timer repeating(Duration first, Duration interval, Task task) override;
  using TaskRunner::repeating;

  // Runs everything already due (posted tasks and expired timers), including what those tasks post.
  void runPending();
  // Moves time forward, firing each due timer at its own deadline, in deadline order.
  void advance(Duration d);
  void advanceSeconds(double s) { advance(seconds(s)); }
  // Number of timers that may still fire.
  size_t pendingTimers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Installs a ManualClock as the main queue for the lifetime of this object.
class ScopedManualClock {
 public:
  ScopedManualClock() { setMainQueue(&clock); }
  ~ScopedManualClock() { setMainQueue(nullptr); }
  ManualClock clock;
};

}  // namespace base
