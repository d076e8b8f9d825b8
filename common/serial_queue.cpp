#include "serial_queue.h"

namespace common {

namespace {

// The queue whose task runs on this thread, so isCurrent() needs no lookup.
thread_local const SerialQueue* tCurrent = nullptr;

}  // namespace

SerialQueue::SerialQueue(std::string label, const QueueClock& clock) : label_(std::move(label)), clock_(clock) {
  clock_.attach(&cv_, &mu_);
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  finish();
  clock_.detach(&cv_);
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lk(mu_);
    if (!tasks_.push(std::move(task), nowLocked(), !isCurrent())) return;
  }
  cv_.notify_all();
}

Timer SerialQueue::after(Duration delay, Task task) {
  std::lock_guard lk(mu_);
  Timer t = tasks_.schedule(nowLocked(), delay, Duration(0), false, std::move(task));
  cv_.notify_all();
  return t;
}

Timer SerialQueue::repeating(Duration first, Duration interval, Task task) {
  if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
  std::lock_guard lk(mu_);
  Timer t = tasks_.schedule(nowLocked(), first, interval, true, std::move(task));
  cv_.notify_all();
  return t;
}

void SerialQueue::finish() {
  TaskQueue::Dropped dropped;
  {
    std::lock_guard lk(mu_);
    // What is queued still runs; the delayed tasks' handles report them inactive.
    dropped = tasks_.close(false);
  }
  cv_.notify_all();
  std::lock_guard j(joinMu_);
  if (thread_.joinable()) thread_.join();
}

bool SerialQueue::isCurrent() const { return tCurrent == this; }

void SerialQueue::run() {
  tCurrent = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (Task t = tasks_.take(nowLocked())) {
      lk.unlock();
      t();
      t = nullptr;  // what the task holds is let go here, on the queue
      lk.lock();
      continue;
    }
    if (tasks_.closed()) break;
    const auto due = tasks_.nextDue();
    clock_.waitUntil(cv_, lk, due ? QueueClock::time_point(*due) : QueueClock::time_point::max());
  }
  tCurrent = nullptr;
}

}  // namespace common
