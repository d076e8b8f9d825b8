/*
 * Gathers packet counts and turns them into a bound on the next target. Counts add up until
 * update() finds the window both long and full enough; their loss fraction then picks a band that
 * stands until the next window closes. Between closings the band alone decides whether the bound
 * may grow.
 */
#include "bwe/loss_based_control.h"

#include <algorithm>
#include <cmath>

namespace sidecar::bwe {

LossBasedControl::Band LossBasedControl::bandOf(double lossFraction) {
  if (lossFraction < kLowLoss) return Band::Low;
  if (lossFraction <= kHighLoss) return Band::Hold;
  return Band::High;
}

int64_t LossBasedControl::cap(Band band, int64_t prevBps, int64_t stepUs, double growthPerSecond) {
  if (band != Band::Low) return prevBps;
  // Headroom of one extra step so the bound never trails a delay-based rise of the same pace.
  const double seconds = double(std::clamp<int64_t>(stepUs, 0, 1'000'000)) / 1e6;
  return int64_t(std::llround(double(prevBps) * std::pow(growthPerSecond, 2 * seconds))) + 1'000;
}

void LossBasedControl::addPackets(int expected, int lost) {
  expected_ += expected;
  lost_ += lost;
}

int64_t LossBasedControl::update(int64_t prevBps, int64_t nowUs, std::optional<int64_t> ackedBps) {
  const int64_t stepUs = lastUpdateUs_ ? nowUs - *lastUpdateUs_ : 0;
  lastUpdateUs_ = nowUs;
  if (!windowStartUs_) windowStartUs_ = nowUs;
  if (nowUs - *windowStartUs_ >= kWindowUs && expected_ >= kMinPackets) {
    const double loss = double(lost_) / double(expected_);
    lastLoss_ = loss;
    band_ = bandOf(loss);
    expected_ = lost_ = 0;
    windowStartUs_ = nowUs;
    if (band_ == Band::High) {
      const int64_t base = ackedBps ? *ackedBps : prevBps;
      // With 20% loss and 1,000,000 bps delivered the cut gives 900,000; the min keeps a high
      // delivered rate from raising the target.
      return std::min(prevBps, int64_t(std::llround(double(base) * (1 - 0.5 * loss))));
    }
  }
  return cap(band_, prevBps, stepUs, growth_);
}

}  // namespace sidecar::bwe
