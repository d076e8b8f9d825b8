#include "castv2/clock.h"

#include <algorithm>

namespace sidecar::castv2 {

namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  duration slice(time_point deadline) const override { return deadline - now(); }
};
}  // namespace

void Clock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) const {
  const auto now = this->now();
  if (now >= deadline) return;
  // A queue with nothing delayed waits for time_point::max(): in hours, so no wait's end overflows; a
  // waiter looks again after any wake-up anyway.
  const auto wait = std::min({slice(deadline), deadline - now, duration(std::chrono::hours(1))});
  cv.wait_for(lk, wait);
}

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Clock::duration ManualClock::slice(time_point) const { return std::chrono::milliseconds(5); }

void ManualClock::advance(duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

}  // namespace sidecar::castv2
