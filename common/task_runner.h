#pragma once
// The one way both programs run a task later: a TaskRunner (the host's main queue, a host SerialQueue, the
// sidecar's SerialQueue) and the Timer handle of a delayed or repeating task. Free of Qt.
//
// Each runner says which threads may call it; they all agree on what a Timer means: a task runs unless its
// Timer was cancelled, and destroying or overwriting a Timer cancels it, so a member Timer never outlives its
// owner's callbacks. Cancelling on the runner's own thread guarantees the task does not run again; from another
// thread, a run already under way finishes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace common {

using Duration = std::chrono::nanoseconds;
// Monotonic time since an arbitrary start; only differences mean anything.
using Instant = std::chrono::nanoseconds;
using Task = std::function<void()>;

// What a Timer handle and the runner that runs it share.
struct TimerState {
  virtual ~TimerState() = default;
  // The runner's own clean-up when the handle cancels, on the cancelling thread (a Qt timer stops there).
  virtual void release() {}
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};  // one-shot only: it has been taken to run
  bool repeating = false;
};

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  Timer(Timer&&) noexcept = default;
  // Cancels what this handle held before.
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  // True while the timer may still fire (a one-shot that fired, or one its runner dropped, is not active).
  bool active() const { return s_ && !s_->cancelled && !s_->fired; }

 private:
  std::shared_ptr<TimerState> s_;
};

inline Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

inline void Timer::cancel() {
  if (!s_) return;
  s_->cancelled = true;
  s_->release();
  s_.reset();
}

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // The clock the runner's delays are measured on.
  virtual Instant now() const = 0;
  // Runs task after the work already given, one task at a time in the order given.
  virtual void async(Task task) = 0;
  // Runs task once `delay` has passed; a delay <= 0 still runs later, never inline.
  [[nodiscard]] virtual Timer after(Duration delay, Task task) = 0;
  // Runs task after `first`, then every `interval` (> 0). Runs missed while the runner was late are not made
  // up one after another.
  [[nodiscard]] virtual Timer repeating(Duration first, Duration interval, Task task) = 0;
  // Every `interval`, the first after one interval.
  [[nodiscard]] Timer repeating(Duration interval, Task task) { return repeating(interval, interval, std::move(task)); }
};

}  // namespace common
