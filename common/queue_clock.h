#pragma once
// The time the sidecar's serial queues and the Cast link's limits are measured on: the steady clock in the
// program; in tests a ManualQueueClock, which moves only when the test says so. The host's manual main
// queue (base/scheduler.h) keeps its time on a ManualQueueClock too: there is one kind of hand-driven time
// in both programs.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <type_traits>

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
  // How long a real wait for `deadline` may last before a waiter that this clock does not wake looks at the
  // time again: all of it on the steady clock, a short slice on a hand-driven one.
  virtual duration slice(time_point deadline) const { return deadline - now(); }

  static const QueueClock& steady();
};

// Time that moves only when advance() (or advanceTo) is called. Attached waiters are woken on every advance;
// others wait in short slices.
class ManualQueueClock final : public QueueClock {
 public:
  time_point now() const override;
  duration slice(time_point deadline) const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const override;
  void attach(std::condition_variable* cv, std::mutex* mu) const override;
  void detach(std::condition_variable* cv) const override;
  void advance(duration d);
  // To `t`, if that is later than now.
  void advanceTo(time_point t);

 private:
  void advanceTo(time_point t, std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  time_point now_{};
  mutable std::mutex waitersMu_;
  mutable std::map<std::condition_variable*, std::mutex*> waiters_;
};

}  // namespace common
