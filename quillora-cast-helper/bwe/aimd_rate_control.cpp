#include "bwe/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace sidecar::bwe {

namespace {
constexpr double kCapacitySmoothing = 0.05;
constexpr double kMinDeviation = 0.02;  // relative; below this every measurement wobble resets the estimate
constexpr double kMaxDeviation = 0.10;
constexpr int64_t kResponseExtraUs = 100'000;  // the receiver's and the encoder's reaction on top of the RTT
// The queue that builds before the trend crosses the threshold grows with the square of the overshoot
// over the creep rate, so a brisker creep spends less time above capacity (measured: half the peak delay of
// one packet per response time, at the same utilisation).
constexpr double kAdditivePacketsPerResponse = 2.0;
constexpr int64_t kMaxStepUs = 1'000'000;  // a long silence is not a licence to jump
}  // namespace

double LinkCapacity::deviation() const { return std::clamp(std::sqrt(relVariance_), kMinDeviation, kMaxDeviation); }
double LinkCapacity::upperBps() const { return avgBps() * (1 + 3 * deviation()); }
double LinkCapacity::lowerBps() const { return avgBps() * (1 - 3 * deviation()); }

void LinkCapacity::onBackoff(double ackedBps) {
  if (avgBps_ && ackedBps < lowerBps()) avgBps_.reset();  // the path got slower: start over
  if (!avgBps_) {
    avgBps_ = ackedBps;
    relVariance_ = 0;
    return;
  }
  *avgBps_ = (1 - kCapacitySmoothing) * *avgBps_ + kCapacitySmoothing * ackedBps;
  const double rel = (ackedBps - *avgBps_) / *avgBps_;
  relVariance_ = (1 - kCapacitySmoothing) * relVariance_ + kCapacitySmoothing * rel * rel;
}

AimdRateControl::AimdRateControl(Params p) : p_(p), target_(std::clamp(p.startBps, p.minBps, p.maxBps)) {}

bool AimdRateControl::mayReduceAgain(int64_t nowUs, int64_t rttUs, int64_t ackedBps) const {
  if (!lastDecreaseUs_) return true;
  // One back-off per round trip: the previous one cannot show in the feedback sooner. Unless the target
  // is still far above what gets through.
  const int64_t interval = std::clamp<int64_t>(rttUs, 10'000, 200'000);
  return nowUs - *lastDecreaseUs_ >= interval || target_ > 2 * ackedBps;
}

int64_t AimdRateControl::update(Usage usage, std::optional<int64_t> ackedBps, int64_t nowUs, int64_t rttUs,
                                double avgPacketBytes) {
  const int64_t stepUs = lastUpdateUs_ ? std::clamp<int64_t>(nowUs - *lastUpdateUs_, 0, kMaxStepUs) : 0;
  lastUpdateUs_ = nowUs;

  switch (usage) {
    case Usage::Overusing: state_ = State::Decrease; break;
    case Usage::Underusing: state_ = State::Hold; break;
    case Usage::Normal:
      if (state_ == State::Hold) state_ = State::Increase;
      break;
  }

  double next = double(target_);
  if (state_ == State::Increase) {
    if (ackedBps && capacity_.known() && double(*ackedBps) > capacity_.upperBps()) capacity_.reset();
    const double seconds = double(stepUs) / 1e6;
    if (capacity_.known()) {
      const double responseS = double(rttUs + kResponseExtraUs) / 1e6;
      const double perSecond =
          std::max(p_.minAdditiveBpsPerSecond, kAdditivePacketsPerResponse * avgPacketBytes * 8 / responseS);
      next += perSecond * seconds;
    } else {
      next *= std::pow(p_.growthPerSecond, seconds);
    }
    // Never run far ahead of what the sender actually manages to put through.
    if (ackedBps) next = std::min(next, std::max(double(target_), 1.5 * double(*ackedBps) + 10'000));
  } else if (state_ == State::Decrease) {
    if (ackedBps && mayReduceAgain(nowUs, rttUs, *ackedBps)) {
      const double reduced = p_.backoff * double(*ackedBps);
      if (reduced < next) {
        next = reduced;
        lastDecreaseUs_ = nowUs;
        capacity_.onBackoff(double(*ackedBps));
      }
    }
    state_ = State::Hold;
  }
  target_ = std::clamp(int64_t(std::llround(next)), p_.minBps, p_.maxBps);
  return target_;
}

}  // namespace sidecar::bwe
