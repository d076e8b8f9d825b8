#pragma once
// The time the Cast link's limits are measured on: the serial queues' clock. The program runs on the steady
// clock; tests hand a common::ManualQueueClock to the channel and the client so a 3 s dial limit or an 8 s
// launch limit passes when the test says so, not when the machine gets round to it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "queue_clock.h"

namespace sidecar::castv2 {

using Clock = common::QueueClock;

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
