#pragma once
// A worker thread with its own FIFO of tasks and its own delayed and repeating tasks, for code that has no
// Qt event loop (the cast sidecar). Its tasks follow the rules of task_queue.h, which the host's queues
// share. The thread is joined when the queue finishes or is destroyed; it is never detached.
//
// Time comes from a QueueClock (queue_clock.h): the steady clock in the program, a ManualQueueClock in tests,
// whose advance() wakes the queue so a 45 s limit passes when the test says so.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "queue_clock.h"
#include "task_queue.h"
#include "task_runner.h"

namespace common {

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
  // is dropped (and a delayed one's Timer is inactive). From off the queue, behind what is due by now.
  void async(Task task) override;
  // Runs task once `delay` has passed on the queue's clock (<= 0: after what is queued now).
  [[nodiscard]] Timer after(Duration delay, Task task) override;
  // As after(first), then every `interval` (> 0; less counts as 1 ms) counted from the first due time; runs
  // missed while the queue was busy or late are skipped, not made up one after another.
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
  Instant nowLocked() const { return clock_.now().time_since_epoch(); }
  void run();

  const std::string label_;
  const QueueClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TaskQueue tasks_;    // under mu_
  std::mutex joinMu_;  // one finish() joins, the others wait for it
  std::thread thread_;
};

}  // namespace common
