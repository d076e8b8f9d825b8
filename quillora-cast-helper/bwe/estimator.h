#pragma once
// The estimator behind BandwidthEstimator: feedback intake (dropping what an earlier report already gave),
// the delay chain (groups, trend, detector, rate control), the loss bound, and their combination.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "bwe/acked_bitrate.h"
#include "bwe/aimd_rate_control.h"
#include "bwe/bandwidth_estimator.h"
#include "bwe/delay_trend.h"
#include "bwe/loss_based_control.h"
#include "bwe/packet_groups.h"

namespace sidecar::bwe {

class Estimator {
 public:
  explicit Estimator(const BandwidthEstimator::Config& c);

  void onFeedback(const std::vector<PacketFeedback>& packets, int64_t nowUs);
  int64_t targetBps() const { return target_.load(std::memory_order_relaxed); }

  // For the benchmark's and tests' look inside.
  const AimdRateControl& delayBased() const { return aimd_; }
  const LossBasedControl& lossBased() const { return loss_; }
  const OveruseDetector& detector() const { return detector_; }

 private:
  static constexpr double kGrowthPerSecond = 1.15;

  BandwidthEstimator::Config config_;
  PacketGroups groups_;
  TrendlineEstimator trend_;
  OveruseDetector detector_;
  AckedBitrate acked_;
  AimdRateControl aimd_;
  LossBasedControl loss_;
  std::atomic<int64_t> target_;  // read by the reporting task while feedback comes in
  bool seenBefore(const std::vector<PacketFeedback>& packets);

  std::optional<int64_t> lastDelaySendUs_;    // newest packet the delay chain has taken
  std::array<uint64_t, 64> recentReports_{};  // fingerprints, to drop a report delivered twice
  size_t recentNext_ = 0;
  std::optional<int64_t> rttUs_;
  double avgPacketBytes_ = 1200;
};

}  // namespace sidecar::bwe
