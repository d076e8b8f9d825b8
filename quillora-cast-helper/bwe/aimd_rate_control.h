#pragma once
// The delay-based bound: grow while the path shows no queue, back off to a fraction of what was delivered
// the moment a queue builds, hold while it drains. Growth is multiplicative while the path's capacity is
// unknown and additive (a couple of packets per round trip) once an earlier back-off has shown where it is, so
// the estimate creeps up on the capacity instead of overshooting it every time.

#include <cstdint>
#include <optional>

#include "bwe/delay_trend.h"

namespace sidecar::bwe {

// Where the path's capacity lies: an average of the delivered rate at each back-off, with its spread.
class LinkCapacity {
 public:
  void onBackoff(double ackedBps);
  void reset() { avgBps_.reset(); }
  bool known() const { return avgBps_.has_value(); }
  double avgBps() const { return avgBps_.value_or(0); }
  double upperBps() const;
  double lowerBps() const;

 private:
  double deviation() const;
  std::optional<double> avgBps_;
  double relVariance_ = 0.0;
};

class AimdRateControl {
 public:
  struct Params {
    int64_t startBps;
    int64_t minBps;
    int64_t maxBps;
    double backoff = 0.85;          // of the delivered rate
    double growthPerSecond = 1.15;  // multiplicative phase
    double minAdditiveBpsPerSecond = 4'000;
  };
  enum class State { Hold, Increase, Decrease };

  explicit AimdRateControl(Params p);

  // One feedback report's verdict. rttUs includes the feedback interval; avgPacketBytes sizes the additive
  // step.
  int64_t update(Usage usage, std::optional<int64_t> ackedBps, int64_t nowUs, int64_t rttUs, double avgPacketBytes);
  int64_t targetBps() const { return target_; }
  State state() const { return state_; }
  const LinkCapacity& capacity() const { return capacity_; }

 private:
  bool mayReduceAgain(int64_t nowUs, int64_t rttUs, int64_t ackedBps) const;

  Params p_;
  int64_t target_;
  State state_ = State::Hold;
  LinkCapacity capacity_;
  std::optional<int64_t> lastUpdateUs_;
  std::optional<int64_t> lastDecreaseUs_;
};

}  // namespace sidecar::bwe
