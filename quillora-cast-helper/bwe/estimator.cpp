#include "bwe/estimator.h"

#include <algorithm>

namespace sidecar::bwe {

namespace {
constexpr int64_t kMaxRttUs = 5'000'000;  // beyond this a sample says more about a clock than the path
constexpr int64_t kDefaultRttUs = 100'000;
}  // namespace

Estimator::Estimator(const BandwidthEstimator::Config& c)
    : config_(c),
      aimd_(AimdRateControl::Params{
          .startBps = c.startBps, .minBps = c.minBps, .maxBps = c.maxBps, .growthPerSecond = kGrowthPerSecond}),
      loss_(kGrowthPerSecond),
      target_(std::clamp(c.startBps, c.minBps, c.maxBps)) {}

bool Estimator::seenBefore(const std::vector<PacketFeedback>& packets) {
  // Transport-wide reports never share packets, so a report whose packets match an earlier one is that
  // report again. (Send times alone cannot tell packets apart: a frame's packets may share one.)
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(packets.size());
  for (const PacketFeedback& p : packets) {
    mix(uint64_t(p.sendTimeUs));
    mix(p.arrivalTimeUs ? uint64_t(*p.arrivalTimeUs) : ~0ull);
    mix(uint64_t(p.sizeBytes));
  }
  for (uint64_t seen : recentReports_) {
    if (seen == h) return true;
  }
  recentReports_[recentNext_] = h;
  recentNext_ = (recentNext_ + 1) % recentReports_.size();
  return false;
}

void Estimator::onFeedback(const std::vector<PacketFeedback>& packets, int64_t nowUs) {
  if (packets.empty() || seenBefore(packets)) return;
  std::optional<int64_t> newestReceivedSendUs;
  Usage usage = detector_.state();
  bool overused = false;
  int expected = 0, lost = 0;
  for (const PacketFeedback& p : packets) {
    if (p.sizeBytes <= 0) continue;
    ++expected;
    if (!p.arrivalTimeUs) {
      ++lost;
      continue;
    }
    if (!newestReceivedSendUs || p.sendTimeUs > *newestReceivedSendUs) newestReceivedSendUs = p.sendTimeUs;
    avgPacketBytes_ += (double(p.sizeBytes) - avgPacketBytes_) / 64;
    acked_.add(*p.arrivalTimeUs, p.sizeBytes);
    // A late report's packets still count as delivered, but the delay chain needs send order.
    if (lastDelaySendUs_ && p.sendTimeUs < *lastDelaySendUs_) continue;
    lastDelaySendUs_ = p.sendTimeUs;
    if (const auto d = groups_.add(p.sendTimeUs, *p.arrivalTimeUs)) {
      const double trend = trend_.update(d->sendDeltaMs, d->arrivalDeltaMs, d->arrivalUs);
      usage = detector_.detect(trend, d->sendDeltaMs, d->arrivalUs);
      overused = overused || usage == Usage::Overusing;
    }
  }
  if (expected == 0) return;
  acked_.endReport();

  if (newestReceivedSendUs) {
    const int64_t sample = std::clamp<int64_t>(nowUs - *newestReceivedSendUs, 0, kMaxRttUs);
    rttUs_ = rttUs_ ? (*rttUs_ * 7 + sample) / 8 : sample;
  }
  const int64_t rtt = rttUs_.value_or(kDefaultRttUs);

  // An overuse anywhere in the report counts even if the report's last groups read normal again.
  // A back-off goes from what the link carried while the queue built, which the recent arrivals show (see
  // acked_bitrate.h).
  std::optional<int64_t> delivered = acked_.bps();
  if (const std::optional<int64_t> recent = acked_.recentBps(); overused && recent)
    delivered = std::max(delivered.value_or(0), *recent);
  const int64_t delayBps = aimd_.update(overused ? Usage::Overusing : usage, delivered, nowUs, rtt, avgPacketBytes_);
  loss_.addPackets(expected, lost);
  const int64_t lossBps = loss_.update(targetBps(), nowUs, acked_.bps());
  target_.store(std::clamp(std::min(delayBps, lossBps), config_.minBps, config_.maxBps), std::memory_order_relaxed);
}

}  // namespace sidecar::bwe
