#pragma once
// A simulated path for the bandwidth estimate, all on simulated time: a sender that paces packets at the
// estimator's target, one bottleneck link (capacity, drop-tail queue, random loss, propagation delay) and
// a receiver that returns transport-wide feedback every 50-100 ms on its own clock. Header-only so tests
// and benchmarks of anything that sends over the estimate can reuse it.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "bwe/bandwidth_estimator.h"

namespace bwe_sim {

using sidecar::PacketFeedback;

struct LinkConfig {
  int64_t capacityBps = 10'000'000;
  int64_t queueLimitBytes = 625'000;  // 500 ms at 10 Mbit/s: deep enough that delay, not drops, shows first
  double lossRate = 0;                // random, before the queue
  int64_t oneWayDelayUs = 20'000;     // each direction; feedback sees no queue
  int64_t feedbackMinUs = 50'000;
  int64_t feedbackMaxUs = 100'000;
  int64_t receiverClockOffsetUs = 987'654'321'000;
  double duplicateReportRate = 0;  // a report that reaches the sender twice
  double lateReportRate = 0;       // a report that reaches the sender after the next one
  uint32_t seed = 1;
};

struct Report {
  int64_t deliverUs;  // on the sender's clock
  std::vector<PacketFeedback> packets;
};

struct QueueSample {
  int64_t departUs;
  int64_t waitUs;  // time spent queued before the link began sending it
};

class SimLink {
 public:
  explicit SimLink(LinkConfig c) : c_(c), rng_(c.seed) { nextFeedbackUs_ = drawFeedbackGap(); }

  const LinkConfig& config() const { return c_; }

  void setCapacity(int64_t nowUs, int64_t bps) {
    serveUntil(nowUs);
    c_.capacityBps = bps;
  }
  void setLossRate(double rate) { c_.lossRate = rate; }

  // A packet leaves the sender; send times never go backwards.
  void send(int64_t sendUs, int sizeBytes) {
    serveUntil(sendUs);
    const size_t seq = packets_.size();
    packets_.push_back({sendUs, sizeBytes, std::nullopt});
    if (c_.lossRate > 0 && uniform_(rng_) < c_.lossRate) return;
    if (queuedBytes_ + sizeBytes > c_.queueLimitBytes) {
      ++tailDrops_;
      return;
    }
    queue_.push_back({seq, sendUs});
    queuedBytes_ += sizeBytes;
  }

  // The reports that reach the sender by nowUs, in the order they reach it.
  std::vector<Report> poll(int64_t nowUs) {
    while (nextFeedbackUs_ + c_.oneWayDelayUs <= nowUs) {
      const int64_t at = nextFeedbackUs_;
      nextFeedbackUs_ += drawFeedbackGap();
      if (auto r = buildReport(at)) schedule(std::move(*r));
    }
    std::vector<Report> out;
    while (!inbound_.empty() && inbound_.front().deliverUs <= nowUs) {
      out.push_back(std::move(inbound_.front()));
      inbound_.pop_front();
    }
    return out;
  }

  const std::vector<QueueSample>& queueSamples() const { return queueSamples_; }
  int64_t tailDrops() const { return tailDrops_; }
  int64_t packetsSent() const { return int64_t(packets_.size()); }

 private:
  struct Packet {
    int64_t sendUs;
    int sizeBytes;
    std::optional<int64_t> arrivalUs;  // simulated time at the receiver
  };
  struct Queued {
    size_t seq;
    int64_t enqueueUs;
  };

  int64_t drawFeedbackGap() {
    std::uniform_int_distribution<int64_t> d(c_.feedbackMinUs, c_.feedbackMaxUs);
    return d(rng_);
  }

  void serveUntil(int64_t t) {
    while (!queue_.empty()) {
      const Queued q = queue_.front();
      Packet& p = packets_[q.seq];
      const int64_t start = std::max(q.enqueueUs, linkFreeUs_);
      const int64_t finish = start + int64_t(p.sizeBytes) * 8 * 1'000'000 / c_.capacityBps;
      if (finish > t) return;
      queue_.pop_front();
      queuedBytes_ -= p.sizeBytes;
      linkFreeUs_ = finish;
      p.arrivalUs = finish + c_.oneWayDelayUs;
      queueSamples_.push_back({finish, start - q.enqueueUs});
    }
  }

  std::optional<Report> buildReport(int64_t atUs) {
    serveUntil(atUs);
    size_t end = reportedUpTo_;
    for (size_t s = reportedUpTo_; s < packets_.size() && packets_[s].sendUs <= atUs; ++s) {
      if (packets_[s].arrivalUs && *packets_[s].arrivalUs <= atUs) end = s + 1;
    }
    if (end == reportedUpTo_) return std::nullopt;
    Report r{atUs + c_.oneWayDelayUs, {}};
    for (size_t s = reportedUpTo_; s < end; ++s) {
      const Packet& p = packets_[s];
      std::optional<int64_t> arrival;
      if (p.arrivalUs) arrival = *p.arrivalUs + c_.receiverClockOffsetUs;
      r.packets.push_back({p.sendUs, arrival, p.sizeBytes});
    }
    reportedUpTo_ = end;
    return r;
  }

  void schedule(Report r) {
    if (held_) {  // the late one goes right behind this one
      Report late = std::move(*held_);
      held_.reset();
      late.deliverUs = r.deliverUs;
      const bool dup = c_.duplicateReportRate > 0 && uniform_(rng_) < c_.duplicateReportRate;
      inbound_.push_back(r);
      inbound_.push_back(std::move(late));
      if (dup) inbound_.push_back(std::move(r));
      return;
    }
    if (c_.lateReportRate > 0 && uniform_(rng_) < c_.lateReportRate) {
      held_ = std::move(r);
      return;
    }
    inbound_.push_back(r);
    if (c_.duplicateReportRate > 0 && uniform_(rng_) < c_.duplicateReportRate) inbound_.push_back(std::move(r));
  }

  LinkConfig c_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::vector<Packet> packets_;  // by transport sequence number
  std::deque<Queued> queue_;
  int64_t queuedBytes_ = 0;
  int64_t linkFreeUs_ = 0;
  int64_t tailDrops_ = 0;
  std::vector<QueueSample> queueSamples_;
  size_t reportedUpTo_ = 0;
  int64_t nextFeedbackUs_ = 0;
  std::deque<Report> inbound_;
  std::optional<Report> held_;
};

// How the sender puts its target on the wire: evenly spaced packets (fps 0), or frames of target/fps
// bytes each sent as a burst paced at pacingFactor times the target, as a video sender does. With
// appLimitBps the source has no more to send than that (a still screen), whatever the target. With
// keyFrameEvery, every that many frames one is keyFrameSeconds of the target's bytes, and the frames between
// share what is left of the interval's bytes (as an encoder under a rate bound makes them).
struct SenderShape {
  int fps = 0;
  double pacingFactor = 1.0;
  int packetBytes = 1200;
  int64_t appLimitBps = 0;
  int keyFrameEvery = 0;
  double keyFrameSeconds = 0.3;
};

class PacedSender {
 public:
  explicit PacedSender(SenderShape s) : s_(s) {}

  // Everything the target allows up to nowUs.
  void run(int64_t nowUs, int64_t targetBps, SimLink& link) {
    if (s_.appLimitBps > 0) targetBps = std::min(targetBps, s_.appLimitBps);
    if (s_.fps <= 0) {
      while (nextSendUs_ <= nowUs) {
        link.send(nextSendUs_, s_.packetBytes);
        nextSendUs_ += spacingUs(s_.packetBytes, double(targetBps));
      }
      return;
    }
    while (true) {
      if (pendingBytes_ == 0) {
        if (nextFrameUs_ > nowUs) return;
        pendingBytes_ = frameBytes(targetBps);
        nextSendUs_ = std::max(nextSendUs_, nextFrameUs_);
        nextFrameUs_ += 1'000'000 / s_.fps;
      }
      if (nextSendUs_ > nowUs) return;
      const int size = int(std::min<int64_t>(pendingBytes_, s_.packetBytes));
      link.send(nextSendUs_, size);
      pendingBytes_ -= size;
      nextSendUs_ += spacingUs(size, double(targetBps) * s_.pacingFactor);
    }
  }

 private:
  int64_t frameBytes(int64_t targetBps) {
    const int64_t plain = targetBps / 8 / s_.fps;
    if (s_.keyFrameEvery <= 1) return plain;
    const int64_t key = int64_t(double(targetBps) / 8 * s_.keyFrameSeconds);
    const bool isKey = frameIndex_++ % s_.keyFrameEvery == 0;
    return isKey ? key : std::max<int64_t>(s_.packetBytes, (plain * s_.keyFrameEvery - key) / (s_.keyFrameEvery - 1));
  }
  static int64_t spacingUs(int bytes, double bps) { return std::max<int64_t>(1, int64_t(bytes * 8 * 1e6 / bps)); }

  SenderShape s_;
  int64_t nextSendUs_ = 0;
  int64_t nextFrameUs_ = 0;
  int64_t pendingBytes_ = 0;
  int64_t frameIndex_ = 0;
};

struct TargetSample {
  int64_t atUs;
  int64_t bps;
};

// Sender, link and estimator stepped together in 1 ms ticks (send and arrival times themselves are exact).
class Simulation {
 public:
  static constexpr int64_t kTickUs = 1'000;
  static constexpr int64_t kSampleEveryUs = 100'000;

  Simulation(LinkConfig link, SenderShape shape, sidecar::BandwidthEstimator::Config config)
      : link_(link), sender_(shape), estimator_(config) {}

  SimLink& link() { return link_; }
  sidecar::BandwidthEstimator& estimator() { return estimator_; }
  int64_t nowUs() const { return nowUs_; }
  const std::vector<TargetSample>& targets() const { return targets_; }

  // onReport, when given, runs after each report with its packet count (the benchmark times these).
  template <typename OnReport>
  void runUntil(int64_t untilUs, OnReport&& onReport) {
    while (nowUs_ < untilUs) {
      nowUs_ += kTickUs;
      sender_.run(nowUs_, estimator_.targetBps(), link_);
      for (const Report& r : link_.poll(nowUs_)) onReport(estimator_, r);
      if (nowUs_ % kSampleEveryUs == 0) targets_.push_back({nowUs_, estimator_.targetBps()});
    }
  }
  void runUntil(int64_t untilUs) {
    runUntil(untilUs, [](sidecar::BandwidthEstimator& e, const Report& r) { e.onFeedback(r.packets, r.deliverUs); });
  }

  // First sample at or after fromUs that satisfies pred; nullopt when none does.
  template <typename Pred>
  std::optional<int64_t> firstTime(int64_t fromUs, Pred&& pred) const {
    for (const TargetSample& s : targets_) {
      if (s.atUs >= fromUs && pred(s.bps)) return s.atUs;
    }
    return std::nullopt;
  }
  double meanBps(int64_t fromUs, int64_t toUs) const {
    double sum = 0;
    int n = 0;
    for (const TargetSample& s : targets_) {
      if (s.atUs >= fromUs && s.atUs <= toUs) {
        sum += double(s.bps);
        ++n;
      }
    }
    return n ? sum / n : 0;
  }
  int64_t maxBps(int64_t fromUs = 0) const {
    int64_t m = 0;
    for (const TargetSample& s : targets_) {
      if (s.atUs >= fromUs) m = std::max(m, s.bps);
    }
    return m;
  }
  int64_t minBps(int64_t fromUs, int64_t toUs) const {
    int64_t m = INT64_MAX;
    for (const TargetSample& s : targets_) {
      if (s.atUs >= fromUs && s.atUs <= toUs) m = std::min(m, s.bps);
    }
    return m;
  }
  // Drops of the target by more than a twentieth from one sample to the next.
  int backoffs(int64_t fromUs, int64_t toUs) const {
    int n = 0;
    for (size_t i = 1; i < targets_.size(); ++i) {
      if (targets_[i].atUs >= fromUs && targets_[i].atUs <= toUs && targets_[i].bps * 20 < targets_[i - 1].bps * 19)
        ++n;
    }
    return n;
  }
  int64_t maxQueueWaitUs(int64_t fromUs = 0) const {
    int64_t m = 0;
    for (const QueueSample& q : link_.queueSamples()) {
      if (q.departUs >= fromUs) m = std::max(m, q.waitUs);
    }
    return m;
  }
  double meanQueueWaitUs(int64_t fromUs, int64_t toUs) const {
    double sum = 0;
    int64_t n = 0;
    for (const QueueSample& q : link_.queueSamples()) {
      if (q.departUs >= fromUs && q.departUs <= toUs) {
        sum += double(q.waitUs);
        ++n;
      }
    }
    return n ? sum / double(n) : 0;
  }

 private:
  SimLink link_;
  PacedSender sender_;
  sidecar::BandwidthEstimator estimator_;
  int64_t nowUs_ = 0;
  std::vector<TargetSample> targets_;
};

}  // namespace bwe_sim
