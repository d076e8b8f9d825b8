#pragma once
// The time the Cast link's limits are measured on. The program runs on the steady clock; tests hand a
// ManualClock to the channel and the client so a 3 s dial limit or an 8 s launch limit passes when the test
// says so, not when the machine gets round to it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "serial_queue.h"

namespace sidecar::castv2 {

// Also the clock of the serial queues that run on it (the signalling's), which wait in the same slices.
class Clock : public common::QueueClock {
 public:
  // How long a real wait for `deadline` may last before the deadline is looked at again: all of it on the
  // real clock, a short slice on a hand-driven one (whose time moves without waking anybody).
  virtual duration slice(time_point deadline) const = 0;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const override;

  static Clock& steady();
};

class ManualClock final : public Clock {
 public:
  time_point now() const override;
  duration slice(time_point deadline) const override;
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_{};
};

// Waits on cv until pred() holds (true) or the clock reaches deadline (pred() at that moment).
template <class Pred>
bool waitUntil(const Clock& clock, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               Clock::time_point deadline, Pred pred) {
  while (!pred()) {
    const auto now = clock.now();
    if (now >= deadline) return pred();
    cv.wait_for(lk, std::min(clock.slice(deadline), deadline - now));
  }
  return true;
}

// A pause of d on the clock that ends early when pred() becomes true (cv is notified under lk's mutex).
template <class Pred>
bool waitFor(const Clock& clock, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Clock::duration d,
             Pred pred) {
  return waitUntil(clock, cv, lk, clock.now() + d, pred);
}

}  // namespace sidecar::castv2
