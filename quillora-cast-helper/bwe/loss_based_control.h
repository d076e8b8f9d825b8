#pragma once
// The loss-based bound. A little loss is normal on a radio link and says nothing about congestion; a lot
// means the queue overflowed (or a policer drops), which the delay signal can miss on a shallow buffer.
// Loss is judged over windows of several reports so that a handful of packets does not swing the band.

#include <cstdint>
#include <optional>

namespace sidecar::bwe {

class LossBasedControl {
 public:
  static constexpr double kLowLoss = 0.02;
  static constexpr double kHighLoss = 0.10;
  static constexpr int64_t kWindowUs = 500'000;
  static constexpr int kMinPackets = 20;

  enum class Band { Low, Hold, High };
  static Band bandOf(double lossFraction);

  // The bound for a target that was prevBps, stepUs after the last report, while the given band holds.
  // High loss cuts once per window (by half the loss fraction), so it is applied by update() itself.
  static int64_t cap(Band band, int64_t prevBps, int64_t stepUs, double growthPerSecond);

  explicit LossBasedControl(double growthPerSecond) : growth_(growthPerSecond) {}

  void addPackets(int expected, int lost);
  // The bound on the next target, given the current one and what the path delivered lately. A high-loss
  // cut goes to below what got through, not below the current target: the losses of one window were sent
  // at the rate before the last cut, so cutting the target again and again while the same overflow drains
  // would drive it to the floor, far below what the path plainly carries.
  int64_t update(int64_t prevBps, int64_t nowUs, std::optional<int64_t> ackedBps = std::nullopt);

  Band band() const { return band_; }
  std::optional<double> lastLossFraction() const { return lastLoss_; }

 private:
  double growth_;
  Band band_ = Band::Low;  // until the first window closes, nothing says the path loses packets
  std::optional<double> lastLoss_;
  int64_t expected_ = 0;
  int64_t lost_ = 0;
  std::optional<int64_t> windowStartUs_;
  std::optional<int64_t> lastUpdateUs_;
};

}  // namespace sidecar::bwe
