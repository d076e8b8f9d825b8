// The estimator against a simulated bottleneck (convergence, a capacity drop, random loss, the ceiling),
// then the parts whose faults the end-to-end figures would only blur.
#include "bwe/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bwe/acked_bitrate.h"
#include "bwe/delay_trend.h"
#include "bwe/loss_based_control.h"
#include "bwe/packet_groups.h"
#include "cast_helper/bwe/sim_network.h"

namespace {

using bwe_sim::LinkConfig;
using bwe_sim::SenderShape;
using bwe_sim::Simulation;
using sidecar::BandwidthEstimator;
using sidecar::PacketFeedback;
namespace bwe = sidecar::bwe;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStartBps = 4'000'000;

struct ConvergenceRow {
  std::string name;
  double lateReportRate;
  double duplicateReportRate;
  int64_t receiverClockOffsetUs;
};

TEST(BandwidthEstimatorSim, ConvergesOnTenMegabitsWithShallowQueue) {
  const std::vector<ConvergenceRow> rows = {
      {"in order", 0, 0, 987'654'321'000},
      {"late and duplicated reports", 0.2, 0.2, 987'654'321'000},
      {"receiver clock behind", 0, 0, -55'555'555'555},
  };
  for (const ConvergenceRow& r : rows) {
    SCOPED_TRACE(r.name);
    LinkConfig link;
    link.lateReportRate = r.lateReportRate;
    link.duplicateReportRate = r.duplicateReportRate;
    link.receiverClockOffsetUs = r.receiverClockOffsetUs;
    Simulation sim(link, SenderShape{}, {.startBps = kStartBps});
    sim.runUntil(40 * kSecond);
    const int64_t cap = link.capacityBps;
    const auto reached = sim.firstTime(0, [&](int64_t bps) { return bps >= cap * 85 / 100; });
    ASSERT_TRUE(reached.has_value());
    EXPECT_LE(*reached, 10 * kSecond);
    EXPECT_GE(sim.meanBps(10 * kSecond, 40 * kSecond), 0.85 * double(cap));
    EXPECT_LE(sim.meanBps(10 * kSecond, 40 * kSecond), 1.0 * double(cap));
    // From then on it only ever backs off to just under what the link delivered.
    EXPECT_GE(sim.minBps(10 * kSecond, 40 * kSecond), cap * 80 / 100);
    EXPECT_LT(sim.maxQueueWaitUs(), 100'000);
    EXPECT_EQ(sim.link().tailDrops(), 0);
    // Once a back-off has shown where the capacity is, it creeps up on it rather than overshooting again
    // every couple of seconds.
    EXPECT_LE(sim.backoffs(10 * kSecond, 40 * kSecond), 3);
  }
}

TEST(BandwidthEstimatorSim, DoesNotRunAheadOfWhatTheSenderSends) {
  // A still screen sends little; an estimate that climbed to the maximum meanwhile would flood the
  // link the moment the picture moves.
  LinkConfig link;
  Simulation sim(link, SenderShape{.appLimitBps = 3'000'000}, {.startBps = kStartBps});
  sim.runUntil(20 * kSecond);
  EXPECT_LE(sim.maxBps(), 3'000'000 * 3 / 2 + 100'000);
  // Nor does it punish the sender for sending less: there was never a queue.
  EXPECT_GE(sim.estimator().targetBps(), kStartBps);
}

TEST(BandwidthEstimatorSim, CapacityDropIsFollowedWithinTwoSeconds) {
  LinkConfig link;
  Simulation sim(link, SenderShape{}, {.startBps = kStartBps});
  sim.runUntil(20 * kSecond);
  ASSERT_GE(sim.estimator().targetBps(), 8'500'000);
  sim.link().setCapacity(sim.nowUs(), 3'000'000);
  sim.runUntil(35 * kSecond);
  const auto under = sim.firstTime(20 * kSecond, [](int64_t bps) { return bps < 3'300'000; });
  ASSERT_TRUE(under.has_value());
  EXPECT_LE(*under - 20 * kSecond, 2 * kSecond);
  // Backing off is not collapsing: once the queue has drained it sits just under the new capacity.
  EXPECT_LT(sim.maxBps(23 * kSecond), 3'300'000);
  EXPECT_GE(sim.minBps(23 * kSecond, 35 * kSecond), 2'400'000);
}

TEST(BandwidthEstimatorSim, KeyFramesDoNotHoldTheEstimateFarUnderTheLink) {
  // A screen encoder's stream: a key frame of a third of a second's bytes every 2 s, paced at 1.5 times the
  // estimate. Once that is above the link each key frame queues briefly at the bottleneck; the estimate
  // may back off for it, but to just under what the link carries, not to what the frames before it used.
  LinkConfig link;
  link.capacityBps = 8'000'000;
  link.queueLimitBytes = 400'000;  // a token bucket's 400 ms
  link.oneWayDelayUs = 1'000;
  Simulation sim(link, SenderShape{.fps = 30, .pacingFactor = 1.5, .keyFrameEvery = 60, .keyFrameSeconds = 0.3},
                 {.startBps = kStartBps});
  sim.runUntil(60 * kSecond);
  const int64_t cap = link.capacityBps;
  const auto reached = sim.firstTime(0, [&](int64_t bps) { return bps >= cap * 70 / 100; });
  ASSERT_TRUE(reached.has_value());
  EXPECT_LE(*reached, 15 * kSecond);
  EXPECT_GE(sim.minBps(20 * kSecond, 60 * kSecond), cap * 70 / 100);
  EXPECT_GE(sim.meanBps(20 * kSecond, 60 * kSecond), 0.75 * double(cap));
  EXPECT_LE(sim.meanBps(20 * kSecond, 60 * kSecond), 1.0 * double(cap));
  EXPECT_LT(sim.meanQueueWaitUs(20 * kSecond, 60 * kSecond), 50'000);
}

TEST(BandwidthEstimatorSim, RandomLossAloneDoesNotHalveTheRate) {
  LinkConfig link;
  Simulation sim(link, SenderShape{}, {.startBps = kStartBps});
  sim.runUntil(15 * kSecond);
  sim.link().setLossRate(0.05);
  sim.runUntil(60 * kSecond);
  EXPECT_GT(sim.minBps(15 * kSecond, 60 * kSecond), link.capacityBps / 2);
}

TEST(BandwidthEstimatorSim, HeavyLossBacksOffWithoutQueueing) {
  // A policer-like path: drops, no queue to read delay from. Only the loss bound can act.
  LinkConfig link;
  link.capacityBps = 100'000'000;
  link.queueLimitBytes = 6'250'000;
  link.lossRate = 0.25;
  Simulation sim(link, SenderShape{}, {.startBps = kStartBps});
  sim.runUntil(5 * kSecond);
  const int64_t after5 = sim.estimator().targetBps();
  EXPECT_LT(after5, kStartBps / 2);
  sim.runUntil(10 * kSecond);
  // Still backing off, unless it already sits at the floor.
  EXPECT_LE(sim.estimator().targetBps(), std::max(after5 / 2, BandwidthEstimator::Config{}.minBps));
  EXPECT_EQ(sim.link().tailDrops(), 0);
}

struct CeilingRow {
  int64_t capacityBps;
  int64_t maxBps;
};

TEST(BandwidthEstimatorSim, ReachesButNeverExceedsTheMaximum) {
  const std::vector<CeilingRow> rows = {{100'000'000, 40'000'000}, {10'000'000, 6'000'000}};
  for (const CeilingRow& r : rows) {
    SCOPED_TRACE(r.maxBps);
    LinkConfig link;
    link.capacityBps = r.capacityBps;
    link.queueLimitBytes = r.capacityBps / 16;  // 500 ms
    Simulation sim(link, SenderShape{}, {.startBps = kStartBps, .maxBps = r.maxBps});
    sim.runUntil(30 * kSecond);
    EXPECT_EQ(sim.maxBps(), r.maxBps);
    EXPECT_EQ(sim.estimator().targetBps(), r.maxBps);
  }
}

TEST(BandwidthEstimator, StartsAtTheConfiguredRateWithinLimits) {
  const std::vector<std::pair<BandwidthEstimator::Config, int64_t>> rows = {
      {{.startBps = 4'000'000}, 4'000'000},
      {{.startBps = 2'500'000}, 2'500'000},
      {{.startBps = 90'000'000}, 40'000'000},
      {{.startBps = 10'000}, 100'000},
  };
  for (const auto& [config, want] : rows) {
    SCOPED_TRACE(config.startBps);
    EXPECT_EQ(BandwidthEstimator(config).targetBps(), want);
  }
}

TEST(BandwidthEstimator, RepeatedReportChangesNothing) {
  // The same feedback delivered twice (or again after a newer one) must not count its packets twice.
  LinkConfig link;
  bwe_sim::SimLink sim(link);
  bwe_sim::PacedSender sender(SenderShape{});
  BandwidthEstimator once({.startBps = kStartBps});
  BandwidthEstimator twice({.startBps = kStartBps});
  std::vector<PacketFeedback> previous;
  for (int64_t now = 0; now < 20 * kSecond; now += 1'000) {
    sender.run(now, once.targetBps(), sim);
    for (const bwe_sim::Report& r : sim.poll(now)) {
      once.onFeedback(r.packets, r.deliverUs);
      twice.onFeedback(r.packets, r.deliverUs);
      twice.onFeedback(r.packets, r.deliverUs);
      if (!previous.empty()) twice.onFeedback(previous, r.deliverUs);
      previous = r.packets;
      ASSERT_EQ(once.targetBps(), twice.targetBps()) << "at " << now;
    }
  }
  EXPECT_GT(once.targetBps(), 8'000'000);  // it did converge, so the reports carried something
}

TEST(BandwidthEstimator, TargetIsReadableWhileFeedbackIsTaken) {
  // The sender reports the target from its own task while the feedback comes in on the transport's
  // (the ThreadSanitizer run is what gives this teeth).
  Simulation sim(LinkConfig{}, SenderShape{}, {.startBps = kStartBps});
  std::atomic<bool> done{false};
  std::atomic<int64_t> lowest{INT64_MAX}, highest{0};
  std::thread reader([&] {
    while (!done.load()) {
      const int64_t t = sim.estimator().targetBps();
      lowest = std::min(lowest.load(), t);
      highest = std::max(highest.load(), t);
    }
  });
  sim.runUntil(10 * kSecond);
  done = true;
  reader.join();
  EXPECT_GE(lowest.load(), kStartBps);
  EXPECT_LE(highest.load(), sim.maxBps() + 1'000'000);
}

struct GroupPacket {
  int64_t sendUs;
  int64_t arrivalUs;
};

struct GroupRow {
  std::string name;
  std::vector<GroupPacket> packets;
  std::vector<bwe::GroupDelta> want;  // deltas between finished groups, in order
};

TEST(PacketGroups, DeltasBetweenSendBursts) {
  constexpr int64_t o = 7'000'000'000;  // receiver clock offset
  const std::vector<GroupRow> rows = {
      {"one burst says nothing", {{0, o + 30'000}, {2'000, o + 31'000}, {5'000, o + 32'000}}, {}},
      {"burst to burst, by each burst's last packet",
       {{0, o + 30'000}, {4'000, o + 31'000}, {20'000, o + 52'000}, {21'000, o + 53'000}, {40'000, o + 70'000}},
       {{17.0, 22.0, o + 53'000}}},
      {"late packet bunched up behind the burst joins it",
       {{0, o + 30'000}, {10'000, o + 31'000}, {30'000, o + 60'000}, {50'000, o + 80'000}},
       {{20.0, 29.0, o + 60'000}}},
      {"group that overtook its predecessor is not compared",
       {{0, o + 30'000}, {20'000, o + 25'000}, {40'000, o + 45'000}, {60'000, o + 65'000}},
       {{20.0, 20.0, o + 45'000}}},
      {"a pause starts over",
       {{0, o}, {20'000, o + 20'000}, {4'000'000, o + 4'000'000}, {4'020'000, o + 4'020'000}},
       {}},
  };
  for (const GroupRow& r : rows) {
    SCOPED_TRACE(r.name);
    bwe::PacketGroups g;
    std::vector<bwe::GroupDelta> got;
    for (const GroupPacket& p : r.packets) {
      if (const auto d = g.add(p.sendUs, p.arrivalUs)) got.push_back(*d);
    }
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].sendDeltaMs, r.want[i].sendDeltaMs);
      EXPECT_DOUBLE_EQ(got[i].arrivalDeltaMs, r.want[i].arrivalDeltaMs);
      EXPECT_EQ(got[i].arrivalUs, r.want[i].arrivalUs);
    }
  }
}

struct TrendRow {
  std::string name;
  double extraDelayPerGroupMs;  // arrival spacing minus send spacing
};

TEST(TrendlineEstimator, SlopeFollowsTheDelayChange) {
  const std::vector<TrendRow> rows = {
      {"queue growing", 0.5}, {"queue growing fast", 3.0}, {"queue draining", -0.5}, {"steady", 0.0}};
  constexpr double kSendSpacingMs = 5.0;
  for (const TrendRow& r : rows) {
    SCOPED_TRACE(r.name);
    bwe::TrendlineEstimator t;
    const int64_t origin = -123'456'789;  // only differences of arrival times mean anything
    int64_t arrival = origin;
    double trend = 0;
    for (int i = 0; i < 100; ++i) {
      arrival += int64_t((kSendSpacingMs + r.extraDelayPerGroupMs) * 1000);
      trend = t.update(kSendSpacingMs, kSendSpacingMs + r.extraDelayPerGroupMs, arrival);
    }
    ASSERT_TRUE(t.slope().has_value());
    // Delay grows by the extra per group while the clock advances by the arrival spacing.
    const double want = r.extraDelayPerGroupMs / (kSendSpacingMs + r.extraDelayPerGroupMs);
    EXPECT_NEAR(*t.slope(), want, 0.01);
    EXPECT_EQ(trend > 0, want > 0);
    EXPECT_EQ(trend < 0, want < 0);
  }
}

TEST(TrendlineEstimator, NoSlopeBeforeTheWindowFills) {
  bwe::TrendlineEstimator t;
  for (size_t i = 1; i < bwe::TrendlineEstimator::kWindow; ++i) {
    EXPECT_EQ(t.update(5, 8, int64_t(i) * 8'000), 0.0);
  }
  EXPECT_FALSE(t.slope().has_value());
  EXPECT_GT(t.update(5, 8, 1'000'000), 0.0);
}

struct ThresholdRow {
  std::string name;
  double trend;
  double wantLow;
  double wantHigh;
};

TEST(AdaptiveThreshold, FollowsTheTrendButNotItsSpikes) {
  // One second of a constant trend in 10 ms steps.
  const std::vector<ThresholdRow> rows = {
      {"small trend pulls it to the floor", 1.0, bwe::AdaptiveThreshold::kMin, bwe::AdaptiveThreshold::kMin},
      {"larger trend raises it", 25.0, 24.0, 25.0},
      {"negative trend counts by magnitude", -25.0, 24.0, 25.0},
      {"spike far above leaves it", 200.0, bwe::AdaptiveThreshold::kInitial, bwe::AdaptiveThreshold::kInitial},
  };
  for (const ThresholdRow& r : rows) {
    SCOPED_TRACE(r.name);
    bwe::AdaptiveThreshold th;
    for (int64_t t = 0; t <= kSecond; t += 10'000) th.update(r.trend, t);
    EXPECT_GE(th.value(), r.wantLow);
    EXPECT_LE(th.value(), r.wantHigh);
  }
}

TEST(AdaptiveThreshold, FallsFasterThanItRises) {
  bwe::AdaptiveThreshold up, down;
  const double start = bwe::AdaptiveThreshold::kInitial;
  up.update(start + 10, 0);
  down.update(start - 5, 0);
  up.update(start + 10, 20'000);
  down.update(start - 5, 20'000);
  EXPECT_GT(start - down.value(), 2 * (up.value() - start) * 5 / 10);
  EXPECT_GT(up.value(), start);
  // A pause in the feedback does not let it jump all the way.
  bwe::AdaptiveThreshold paused;
  paused.update(25, 0);
  paused.update(25, 10 * kSecond);
  EXPECT_LT(paused.value(), 25.0 - 1.0);
}

TEST(OveruseDetector, NeedsASustainedRisingTrend) {
  bwe::OveruseDetector d;
  const double high = 2 * bwe::AdaptiveThreshold::kInitial;
  // One group above the threshold is jitter.
  EXPECT_EQ(d.detect(high, 5, 0), bwe::Usage::Normal);
  EXPECT_EQ(d.detect(0, 5, 5'000), bwe::Usage::Normal);
  // Above it for longer than the overuse time and more than one delta, and not falling: overuse.
  bwe::Usage u = bwe::Usage::Normal;
  for (int i = 0; i < 4; ++i) u = d.detect(high + i, 5, 10'000 + i * 5'000);
  EXPECT_EQ(u, bwe::Usage::Overusing);
  EXPECT_EQ(d.detect(-high, 5, 40'000), bwe::Usage::Underusing);
  // A trend that falls while above the threshold means the sender already backed off.
  bwe::OveruseDetector falling;
  for (int i = 0; i < 6; ++i) u = falling.detect(high - i, 5, i * 5'000);
  EXPECT_EQ(u, bwe::Usage::Normal);
}

struct LossRow {
  double lossFraction;
  bwe::LossBasedControl::Band band;
};

TEST(AckedBitrate, RecentRateIsWhatTheLinkCarriedBehindLightFrames) {
  // A second of 2 Mbit/s frames, then a key frame arriving back to back at 8 Mbit/s for 200 ms: the long
  // window still mostly holds the light frames; the recent rate is the link's.
  bwe::AckedBitrate acked;
  EXPECT_FALSE(acked.recentBps());
  int64_t t = 0;
  for (; t < 1'000'000; t += 33'333) {
    acked.add(t, 8'333);  // one frame's bytes in one arrival
    acked.endReport();
  }
  for (const int64_t keyStart = t; t < keyStart + 200'000; t += 1'200) acked.add(t, 1'200);
  acked.endReport();
  acked.endReport();
  ASSERT_TRUE(acked.bps());
  ASSERT_TRUE(acked.recentBps());
  EXPECT_LT(*acked.bps(), 6'000'000);
  EXPECT_NEAR(double(*acked.recentBps()), 8'000'000, 200'000);
}

TEST(LossBasedControl, ThreeBands) {
  using Band = bwe::LossBasedControl::Band;
  const std::vector<LossRow> rows = {
      {0.0, Band::Low},   {0.019, Band::Low},  {0.02, Band::Hold}, {0.05, Band::Hold},
      {0.10, Band::Hold}, {0.101, Band::High}, {0.5, Band::High},
  };
  for (const LossRow& r : rows) {
    SCOPED_TRACE(r.lossFraction);
    EXPECT_EQ(bwe::LossBasedControl::bandOf(r.lossFraction), r.band);
  }
}

struct LossWindowRow {
  int lostOf1000;
  int64_t wantLow;
  int64_t wantHigh;
};

TEST(LossBasedControl, EachBandMovesTheBoundItsWay) {
  constexpr int64_t kPrev = 5'000'000;
  const std::vector<LossWindowRow> rows = {
      {5, kPrev + 1, kPrev * 13 / 10},        // low: may grow
      {50, kPrev, kPrev},                     // hold
      {200, kPrev * 9 / 10, kPrev * 9 / 10},  // high: cut by half the loss
  };
  for (const LossWindowRow& r : rows) {
    SCOPED_TRACE(r.lostOf1000);
    bwe::LossBasedControl c(1.15);
    c.update(kPrev, 0);
    c.addPackets(1000, r.lostOf1000);
    const int64_t got = c.update(kPrev, bwe::LossBasedControl::kWindowUs);
    EXPECT_GE(got, r.wantLow);
    EXPECT_LE(got, r.wantHigh);
    // The band holds until the next window: a later report in it moves the bound the same way again.
    const int64_t next = c.update(got, bwe::LossBasedControl::kWindowUs + 50'000);
    if (r.lostOf1000 == 5) EXPECT_GT(next, got);
    else EXPECT_EQ(next, got);
  }
}

TEST(LossBasedControl, HighLossCutsFromWhatGetsThroughNotOverAndOver) {
  // The link stepped down under a full queue: for several windows the loss stays high while the path keeps
  // delivering 2.8 Mbit/s. Each window cuts from what arrives, so the bound settles below that rather than
  // compounding towards the floor; once the path delivers less, the bound follows it down.
  constexpr int64_t kAcked = 2'800'000;
  bwe::LossBasedControl c(1.15);
  int64_t bound = 8'000'000;
  c.update(bound, 0, kAcked);
  for (int w = 1; w <= 10; ++w) {
    c.addPackets(1000, 300);
    bound = c.update(bound, w * bwe::LossBasedControl::kWindowUs, kAcked);
    SCOPED_TRACE(w);
    EXPECT_EQ(c.band(), bwe::LossBasedControl::Band::High);
    EXPECT_EQ(bound, kAcked * 85 / 100);
  }
  c.addPackets(1000, 300);
  EXPECT_EQ(c.update(bound, 11 * bwe::LossBasedControl::kWindowUs, 1'000'000), 850'000);
  // Delivering more than the target gives no licence to raise it.
  c.addPackets(1000, 300);
  EXPECT_EQ(c.update(850'000, 12 * bwe::LossBasedControl::kWindowUs, 5'000'000), 850'000);
}

TEST(LossBasedControl, TooFewPacketsDecideNothing) {
  bwe::LossBasedControl c(1.15);
  c.update(5'000'000, 0);
  c.addPackets(bwe::LossBasedControl::kMinPackets - 1, bwe::LossBasedControl::kMinPackets - 1);
  c.update(5'000'000, kSecond);
  EXPECT_EQ(c.band(), bwe::LossBasedControl::Band::Low);
  EXPECT_FALSE(c.lastLossFraction().has_value());
}

}  // namespace
