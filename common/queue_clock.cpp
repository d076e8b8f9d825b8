/*
 * Lets queues wait on real time or on time moved by hand. A manual wait sleeps on the condition
 * variable with no timeout, so it relies on its queue having attached itself: advancing first
 * moves the time, then notifies each attached waiter, which can look at the time again.
 */
#include "queue_clock.h"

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
  // Tested under the caller's mutex, which advanceTo() takes after moving the time: the waiter
  // either sees the new time here or is already asleep when notified.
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

QueueClock::duration ManualQueueClock::slice(time_point) const { return std::chrono::milliseconds(5); }

void ManualQueueClock::advance(duration d) {
  std::unique_lock lk(mu_);
  advanceTo(now_ + d, lk);
}

void ManualQueueClock::advanceTo(time_point t) {
  std::unique_lock lk(mu_);
  advanceTo(t, lk);
}

void ManualQueueClock::advanceTo(time_point t, std::unique_lock<std::mutex>& lk) {
  // Time never goes back, and an equal time wakes nobody.
  if (t <= now_) return;
  now_ = t;
  lk.unlock();
  // Not under mu_: a waiter reads now() while it holds its own mutex.
  std::lock_guard waiters(waitersMu_);
  for (auto& [cv, mu] : waiters_) {
    std::lock_guard w(*mu);
    cv->notify_all();
  }
}

}  // namespace common
