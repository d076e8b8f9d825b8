/*
 * Turns group deltas into a scaled delay trend and judges it against a moving threshold. Each
 * delta goes through the trendline first, and its result feeds the detector with the same arrival
 * time. The detector compares with the threshold as earlier trends left it, and only afterwards
 * lets this one move it.
 */
#include "bwe/delay_trend.h"

#include <algorithm>
#include <cmath>

namespace sidecar::bwe {

double TrendlineEstimator::update(double sendDeltaMs, double arrivalDeltaMs, int64_t arrivalUs) {
  if (!firstArrivalUs_) firstArrivalUs_ = arrivalUs;
  deltas_ = std::min(deltas_ + 1, kTrustCap);
  accumulatedMs_ += arrivalDeltaMs - sendDeltaMs;
  smoothedMs_ = kSmoothing * smoothedMs_ + (1 - kSmoothing) * accumulatedMs_;
  window_.push_back({double(arrivalUs - *firstArrivalUs_) / 1000.0, smoothedMs_});
  if (window_.size() > kWindow) window_.pop_front();
  if (window_.size() == kWindow) {
    double mx = 0, my = 0;
    for (const Point& p : window_) {
      mx += p.xMs;
      my += p.yMs;
    }
    mx /= double(window_.size());
    my /= double(window_.size());
    double num = 0, den = 0;
    for (const Point& p : window_) {
      num += (p.xMs - mx) * (p.yMs - my);
      den += (p.xMs - mx) * (p.xMs - mx);
    }
    if (den > 0) slope_ = num / den;
  }
  // At 20 deltas a slope of 0.05 gives 0.05 * 20 * 4 = 4; from 60 on it gives 12.
  return slope_ ? *slope_ * double(deltas_) * kGain : 0.0;
}

void AdaptiveThreshold::update(double trend, int64_t nowUs) {
  if (!lastUs_) lastUs_ = nowUs;
  const double magnitude = std::fabs(trend);
  const double stepMs = std::clamp(double(nowUs - *lastUs_) / 1000.0, 0.0, kMaxStepMs);
  lastUs_ = nowUs;
  // lastUs_ has already moved, so time spent in a spike is not made up by the next step.
  if (magnitude > value_ + kSpikeMargin) return;
  const double gain = magnitude < value_ ? kDownGain : kUpGain;
  value_ = std::clamp(value_ + gain * (magnitude - value_) * stepMs, kMin, kMax);
}

Usage OveruseDetector::detect(double trend, double sendDeltaMs, int64_t arrivalUs) {
  const double t = threshold_.value();
  if (trend > t) {
    // Here -1 marks that no run is open, and the delta that opens one counts half.
    overusingMs_ = overusingMs_ < 0 ? sendDeltaMs / 2 : overusingMs_ + sendDeltaMs;
    ++overuseCount_;
    if (overusingMs_ > kOverusingTimeMs && overuseCount_ > 1 && trend >= prevTrend_) {
      overusingMs_ = 0;
      overuseCount_ = 0;
      state_ = Usage::Overusing;
    }
  } else {
    overusingMs_ = -1;
    overuseCount_ = 0;
    state_ = trend < -t ? Usage::Underusing : Usage::Normal;
  }
  prevTrend_ = trend;
  threshold_.update(trend, arrivalUs);
  return state_;
}

}  // namespace sidecar::bwe
