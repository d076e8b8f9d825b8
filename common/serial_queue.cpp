#include "serial_queue.h"

namespace common {

namespace {

class SteadyQueueClock final : public QueueClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const override {
    if (deadline == time_point::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, deadline);
    }
  }
};

// The queue whose task runs on this thread, so isCurrent() needs no lookup.
thread_local const SerialQueue* tCurrent = nullptr;

}  // namespace

const QueueClock& QueueClock::steady() {
  static const SteadyQueueClock clock;
  return clock;
}

QueueClock::time_point ManualQueueClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualQueueClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                 time_point deadline) const {
  if (now() >= deadline) return;
  cv.wait(lk);  // advance() notifies under the waiter's own mutex, so no wake-up is lost
}

void ManualQueueClock::attach(std::condition_variable* cv, std::mutex* mu) const {
  std::lock_guard lk(waitersMu_);
  waiters_[cv] = mu;
}

void ManualQueueClock::detach(std::condition_variable* cv) const {
  std::lock_guard lk(waitersMu_);
  waiters_.erase(cv);
}

void ManualQueueClock::advance(duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // Not under mu_: a waiter reads now() while it holds its own mutex.
  std::lock_guard lk(waitersMu_);
  for (auto& [cv, mu] : waiters_) {
    std::lock_guard w(*mu);
    cv->notify_all();
  }
}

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
    if (finishing_) return;
    // What came due before this moment goes first.
    promoteDueLocked(clock_.now());
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void SerialQueue::promoteDueLocked(QueueClock::time_point now) {
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    auto node = delayed_.extract(delayed_.begin());
    const QueueClock::time_point due = node.key().first;
    Delayed d = std::move(node.mapped());
    if (d.interval > QueueClock::duration::zero()) {
      // Runs missed while the queue was late are skipped, not made up one after another.
      QueueClock::time_point next = due + d.interval;
      if (next <= now) next += ((now - next) / d.interval + 1) * d.interval;
      delayed_.emplace(std::make_pair(next, order_++), d);
    }
    if (!d.state->repeating) d.state->fired = true;
    // Checked again when it runs: a cancel may come between now and then.
    tasks_.push_back([state = d.state, task = d.task] {
      if (!state->cancelled) (*task)();
    });
  }
}

Timer SerialQueue::after(Duration delay, Task task) {
  return schedule(delay, QueueClock::duration::zero(), std::move(task));
}

Timer SerialQueue::repeating(Duration first, Duration interval, Task task) {
  if (interval <= QueueClock::duration::zero()) interval = std::chrono::milliseconds(1);
  return schedule(first, interval, std::move(task));
}

Timer SerialQueue::schedule(QueueClock::duration first, QueueClock::duration interval, Task task) {
  auto state = std::make_shared<TimerState>();
  state->repeating = interval > QueueClock::duration::zero();
  {
    std::lock_guard lk(mu_);
    if (finishing_) {
      state->cancelled = true;
      return Timer(state);
    }
    const auto due = clock_.now() + std::max(first, QueueClock::duration::zero());
    delayed_.emplace(std::make_pair(due, order_++), Delayed{state, interval, std::make_shared<Task>(std::move(task))});
  }
  cv_.notify_all();
  return Timer(state);
}

void SerialQueue::finish() {
  {
    std::lock_guard lk(mu_);
    finishing_ = true;
    // Their handles report them inactive.
    for (auto& [due, d] : delayed_) d.state->cancelled = true;
    delayed_.clear();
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
    if (!finishing_) promoteDueLocked(clock_.now());
    if (!tasks_.empty()) {
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      t();
      t = nullptr;  // what the task holds is let go here, on the queue
      lk.lock();
      continue;
    }
    if (finishing_) break;
    clock_.waitUntil(cv_, lk, delayed_.empty() ? QueueClock::time_point::max() : delayed_.begin()->first.first);
  }
  tCurrent = nullptr;
}

}  // namespace common
