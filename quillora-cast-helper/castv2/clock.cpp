#include "castv2/clock.h"

namespace sidecar::castv2 {

namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  duration slice(time_point deadline) const override { return deadline - now(); }
};
}  // namespace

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
