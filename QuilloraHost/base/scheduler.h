#pragma once
// The main queue and its timers behind one small interface.
//
// Production runs tasks on the Qt event loop of the main thread. Tests install a ManualClock: time stands
// still until the test advances it, and due tasks then run at once, in order, on the test's thread.
// All Server state lives on the main queue; other threads hop onto it with post().
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QTimer;

namespace base {

using Duration = std::chrono::nanoseconds;
// Monotonic time since an arbitrary start; only differences mean anything.
using Instant = std::chrono::nanoseconds;
using Task = std::function<void()>;

constexpr Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// What a Timer handle and the queue that runs it share.
struct TimerState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};  // one-shot only
  bool repeating = false;
  QTimer* qt = nullptr;  // Qt timers only, owned by the Qt event loop; on its scheduler's thread only
};

// A pending one-shot or repeating timer. Move-only; cancelled when cancel() is called or when the handle
// is destroyed, so a member Timer never outlives its owner's callbacks. A timer of the main queue is used on
// the main queue only; one of a SerialQueue may be cancelled from any thread (see serial_queue.h).
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void cancel();
  // True while the timer may still fire (a one-shot that fired is no longer active).
  bool active() const;

 private:
  std::shared_ptr<TimerState> s_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Instant now() const = 0;
  // Runs task on the main queue after the current work; callable from any thread.
  virtual void post(Task task) = 0;
  // Main queue only. A delay <= 0 still runs later, never inline.
  virtual Timer postAfter(Duration delay, Task task) = 0;
  // Main queue only. First run after one interval.
  virtual Timer repeat(Duration interval, Task task) = 0;
};

// The scheduler in force: the Qt one unless a test installed another.
Scheduler& mainQueue();
// Installs s as the main queue (nullptr restores the Qt one). For tests and start-up.
void setMainQueue(Scheduler* s);

// Runs the Qt scheduler's work; requires a QCoreApplication. Its tasks and timers belong to the thread of
// `context` (the application's main thread when none is given), whose event loop runs them; postAfter and
// repeat are called on that thread.
class QtScheduler final : public Scheduler {
 public:
  explicit QtScheduler(QObject* context = nullptr) : context_(context) {}
  Instant now() const override;
  void post(Task task) override;
  Timer postAfter(Duration delay, Task task) override;
  Timer repeat(Duration interval, Task task) override;

 private:
  QObject* context() const;
  QObject* const context_;
};

// Deterministic time for tests. Tasks run only inside advance()/runPending(), on the caller's thread;
// post() from other threads is safe.
class ManualClock final : public Scheduler {
 public:
  ManualClock();
  ~ManualClock() override;
  Instant now() const override;
  void post(Task task) override;
  Timer postAfter(Duration delay, Task task) override;
  Timer repeat(Duration interval, Task task) override;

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
