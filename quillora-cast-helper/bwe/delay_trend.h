#pragma once
// The delay signal: how fast the one-way queueing delay is growing, from the group deltas. Absolute delay
// is unknowable (the clocks have an arbitrary offset) but its slope is not: a growing queue means the
// path is being sent more than it carries, a draining one that it has room.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace sidecar::bwe {

// Least-squares slope of the smoothed accumulated delay variation over the last few groups, scaled to the
// threshold's units (more groups seen, more trust, up to a cap).
class TrendlineEstimator {
 public:
  static constexpr size_t kWindow = 20;
  static constexpr double kSmoothing = 0.9;
  static constexpr double kGain = 4.0;
  static constexpr int kTrustCap = 60;

  // Returns the scaled trend after this delta; zero until the window has filled.
  double update(double sendDeltaMs, double arrivalDeltaMs, int64_t arrivalUs);
  // Raw slope (ms of delay per ms of time), once the window has filled.
  std::optional<double> slope() const { return slope_; }

 private:
  struct Point {
    double xMs;
    double yMs;
  };
  std::optional<int64_t> firstArrivalUs_;
  double accumulatedMs_ = 0;
  double smoothedMs_ = 0;
  int deltas_ = 0;
  std::deque<Point> window_;
  std::optional<double> slope_;
};

// A fixed threshold either starves against other traffic (too high) or reacts to jitter (too low), so the
// threshold follows the trend: quickly down towards small trends, slowly up towards larger ones, and not
// at all for spikes far above it.
class AdaptiveThreshold {
 public:
  static constexpr double kInitial = 12.5;
  static constexpr double kMin = 6.0;
  static constexpr double kMax = 600.0;
  static constexpr double kUpGain = 0.0087;   // per ms
  static constexpr double kDownGain = 0.039;  // per ms
  static constexpr double kSpikeMargin = 15.0;
  static constexpr double kMaxStepMs = 100.0;

  double value() const { return value_; }
  void update(double trend, int64_t nowUs);

 private:
  double value_ = kInitial;
  std::optional<int64_t> lastUs_;
};

enum class Usage { Normal, Underusing, Overusing };

// Overuse needs the trend above the threshold for a while, over more than one delta, and not falling: a
// single late group is jitter, a falling trend means the sender already backed off.
class OveruseDetector {
 public:
  static constexpr double kOverusingTimeMs = 10.0;

  Usage detect(double trend, double sendDeltaMs, int64_t arrivalUs);
  Usage state() const { return state_; }
  double threshold() const { return threshold_.value(); }

 private:
  AdaptiveThreshold threshold_;
  Usage state_ = Usage::Normal;
  double prevTrend_ = 0;
  double overusingMs_ = -1;
  int overuseCount_ = 0;
};

}  // namespace sidecar::bwe
