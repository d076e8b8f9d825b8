#pragma once
// A worker thread with its own FIFO of tasks and its own delayed and repeating tasks, for code that has no
// Qt event loop (the cast sidecar). Tasks run one at a time in the order they were given; a delayed task
// joins the FIFO once its time has come on the queue's clock, behind what was queued before that moment and
// ahead of what is queued after it. The thread is joined when the queue finishes or is destroyed; it is
// never detached.
//
// Time comes from a QueueClock: the steady clock in the program, a ManualQueueClock in tests, whose advance()
// wakes the queue so a 45 s limit passes when the test says so. Its delayed and repeating tasks are cancelled
// when their Timer is (task_runner.h): destroyed, overwritten or cancel()ed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "task_runner.h"

namespace common {

class QueueClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  static_assert(std::is_same_v<duration, Duration>, "the queue's delays are the shared Duration");
  virtual ~QueueClock() = default;
  virtual time_point now() const = 0;
  // Waits on cv (lk held) until it is notified or `deadline` may have come on this clock.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const = 0;
  // Queues that wait on this clock register so advance() can wake them; the steady clock needs none.
  virtual void attach(std::condition_variable*, std::mutex*) const {}
  virtual void detach(std::condition_variable*) const {}

  static const QueueClock& steady();
};

// Time that moves only when advance() is called. Waiters are woken on every advance.
class ManualQueueClock final : public QueueClock {
 public:
  time_point now() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const override;
  void attach(std::condition_variable* cv, std::mutex* mu) const override;
  void detach(std::condition_variable* cv) const override;
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_{};
  mutable std::mutex waitersMu_;
  mutable std::map<std::condition_variable*, std::mutex*> waiters_;
};

class SerialQueue final : public TaskRunner {
 public:
  explicit SerialQueue(std::string label, const QueueClock& clock = QueueClock::steady());
  // finish(): runs what is already queued, drops delayed tasks not yet due, joins the thread. The queue
  // must not be destroyed by one of its own tasks (that would be a thread joining itself).
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Any thread, as are after() and repeating() and cancelling their Timers. After finish() began, the task
  // is dropped (and a delayed one's Timer is inactive).
  void async(Task task) override;
  // Runs task once `delay` has passed on the queue's clock (<= 0: after what is queued now).
  [[nodiscard]] Timer after(Duration delay, Task task) override;
  // As after(first), then every `interval` (> 0) counted from the first due time; runs missed while the
  // queue was busy or late are skipped, not made up one after another.
  [[nodiscard]] Timer repeating(Duration first, Duration interval, Task task) override;
  using TaskRunner::repeating;
  // The queue's clock, as time since its start.
  Instant now() const override { return clock_.now().time_since_epoch(); }
  // Stops taking tasks, runs those already queued, drops the delayed ones and joins the thread. Any thread
  // but the queue's own (a task that finishes its own queue would wait for itself), any number of times.
  void finish();
  // True while one of this queue's tasks runs on the calling thread.
  bool isCurrent() const;
  const QueueClock& clock() const { return clock_; }

 private:
  struct Delayed {
    std::shared_ptr<TimerState> state;
    QueueClock::duration interval;  // zero: runs once
    std::shared_ptr<Task> task;
  };
  Timer schedule(QueueClock::duration first, QueueClock::duration interval, Task task);
  // Under mu_: moves the delayed tasks due at `now` to the FIFO, in due order, rescheduling repeats.
  void promoteDueLocked(QueueClock::time_point now);
  void run();

  const std::string label_;
  const QueueClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::multimap<std::pair<QueueClock::time_point, uint64_t>, Delayed> delayed_;
  uint64_t order_ = 0;
  bool finishing_ = false;
  std::mutex joinMu_;  // one finish() joins, the others wait for it
  std::thread thread_;
};

}  // namespace common
