// The pacer on a hand-driven clock: a sender loop that takes every packet the pacer lets go and sleeps
// until the time it names, as the pipeline's pacing thread does.
#include "webrtc/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using sidecar::Pacer;

namespace {

constexpr int kPacket = 1200;
const Pacer::Config kDefaults;

// The pacing rate in bytes per µs, and a burst's bytes at it: a few milliseconds of it, or a frame of the
// estimate if that is more.
double paceOf(int64_t estimateBps) { return kDefaults.factor * double(estimateBps) / 8e6; }
double burstOf(int64_t estimateBps) {
  return std::max(paceOf(estimateBps) * double(kDefaults.burstUs),
                  double(estimateBps) * double(kDefaults.frameBurstUs) / 8e6);
}

struct Departure {
  int64_t atUs;
  int bytes;
  int64_t waitedUs;
};

// Runs the sending side from `fromUs` until the queue is empty or `untilUs`; frames to queue on the way
// come from `arrivals` (time, packets of kPacket bytes), in time order.
struct Line {
  Pacer pacer;
  std::vector<Departure> sent;
  std::vector<int64_t> wakes;

  explicit Line(int64_t estimateBps, Pacer::Config c = {}) : pacer(c, estimateBps, 0) {}

  void run(int64_t fromUs, int64_t untilUs, std::vector<std::pair<int64_t, int>> arrivals = {}) {
    int64_t now = fromUs;
    size_t next = 0;
    while (now <= untilUs) {
      while (next < arrivals.size() && arrivals[next].first <= now) {
        for (int i = 0; i < arrivals[next].second; ++i) EXPECT_TRUE(pacer.push(kPacket, now));
        ++next;
      }
      wakes.push_back(now);
      while (auto s = pacer.pop(now)) sent.push_back({now, s->bytes, s->waitedUs});
      std::optional<int64_t> due = pacer.nextSendUs(now);
      const int64_t arrival = next < arrivals.size() ? arrivals[next].first : INT64_MAX;
      if (!due && arrival == INT64_MAX) return;
      ASSERT_TRUE(!due || *due > now) << "a packet it may send now was left waiting";
      now = std::min(due.value_or(INT64_MAX), arrival);
    }
  }

  // The most bytes that left within any window of windowUs.
  int64_t peakBytes(int64_t windowUs) const {
    int64_t best = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      int64_t sum = 0;
      for (size_t j = i; j < sent.size() && sent[j].atUs < sent[i].atUs + windowUs; ++j) sum += sent[j].bytes;
      best = std::max(best, sum);
    }
    return best;
  }
};

}  // namespace

TEST(Pacer, KeyFrameLeavesAtTheFactorOfTheEstimateInShortBursts) {
  struct Row {
    int64_t estimateBps;
    int packets;
  };
  for (const Row r : std::vector<Row>{{1'500'000, 40}, {4'000'000, 120}, {8'000'000, 120}, {40'000'000, 300}}) {
    SCOPED_TRACE(std::to_string(r.estimateBps));
    Line line(r.estimateBps);
    line.run(0, 10'000'000, {{0, r.packets}});
    ASSERT_EQ(line.sent.size(), size_t(r.packets));
    const double paceBytesPerUs = paceOf(r.estimateBps);
    const double burstBytes = burstOf(r.estimateBps);
    const double total = double(r.packets) * kPacket;
    // The frame takes as long as the pacing rate needs for it, give or take one burst.
    const double span = double(line.sent.back().atUs);
    EXPECT_NEAR(span, (total - burstBytes) / paceBytesPerUs, (burstBytes / 2 + kPacket) / paceBytesPerUs);
    // Never more than a burst and a packet at one go, nor more than the rate allows over 20 ms.
    EXPECT_LE(line.peakBytes(1), burstBytes + kPacket);
    EXPECT_LE(line.peakBytes(20'000), paceBytesPerUs * 20'000 + burstBytes + kPacket);
    // In bunches: the sending side wakes about once per half burst, not once per packet.
    EXPECT_LE(line.wakes.size(), size_t(2 * total / burstBytes) + 2);
    // The first burst goes at once.
    EXPECT_EQ(line.sent.front().atUs, 0);
  }
}

TEST(Pacer, FramesWithinTheEstimateLeaveWithoutStandingQueue) {
  // 30 fps at the estimate's rate, one frame in ten four times the size: each leaves well before the next.
  const int64_t estimate = 8'000'000;
  std::vector<std::pair<int64_t, int>> frames;
  for (int i = 0; i < 90; ++i) frames.push_back({i * 33'333, i % 10 == 0 ? 28 : 25});
  Line line(estimate);
  line.run(0, 4'000'000, frames);
  ASSERT_EQ(line.sent.size(), size_t(90 / 10 * 28 + 90 * 9 / 10 * 25));
  int64_t worst = 0;
  for (const Departure& d : line.sent) worst = std::max(worst, d.waitedUs);
  // The largest frame's last packet waits for the rest of the frame after its first burst to leave at the
  // pacing rate, give or take half a burst, and no longer; but it does wait.
  const double largest = 28.0 * kPacket;
  const double rest = (largest - burstOf(estimate)) / paceOf(estimate);
  EXPECT_LE(double(worst), rest + burstOf(estimate) / 2 / paceOf(estimate));
  EXPECT_GE(double(worst), rest - kPacket / paceOf(estimate));
  EXPECT_GT(worst, 0);
  EXPECT_EQ(line.pacer.queuedItems(), 0u);
}

TEST(Pacer, AKnownLinkCapacityCapsTheRateButNeverBelowTheEstimate) {
  struct Row {
    int64_t estimateBps;
    std::optional<int64_t> capacityBps;
    int64_t rateBps;
  };
  for (const Row r : std::vector<Row>{{6'000'000, std::nullopt, 9'000'000},  // unknown: the factor
                                      {6'000'000, 7'500'000, 7'500'000},     // the link's rate
                                      {6'000'000, 12'000'000, 9'000'000},    // the factor is lower
                                      {6'000'000, 5'000'000, 6'000'000},     // never under the estimate
                                      {100'000, 50'000, Pacer::Config{}.minRateBps}}) {
    SCOPED_TRACE(std::to_string(r.estimateBps) + " / " + std::to_string(r.capacityBps.value_or(-1)));
    Line line(r.estimateBps);
    line.pacer.setEstimate(r.estimateBps, 0, r.capacityBps);
    EXPECT_EQ(line.pacer.rateBps(), r.rateBps);
    // A key frame (200 ms at that rate: inside the delay bound) leaves at that rate, not at the factor of
    // the estimate.
    const int packets = int(std::max<int64_t>(1, r.rateBps / 8 / 5 / kPacket));
    line.run(0, 10'000'000, {{0, packets}});
    ASSERT_EQ(line.sent.size(), size_t(packets));
    const double perUs = double(r.rateBps) / 8e6;
    const double burst =
        std::max(perUs * double(kDefaults.burstUs), double(r.estimateBps) * double(kDefaults.frameBurstUs) / 8e6);
    EXPECT_LE(line.peakBytes(50'000), perUs * 50'000 + burst + kPacket);
  }
}

TEST(Pacer, EstimateChangesTheRateOfWhatIsStillQueued) {
  Pacer::Config c;
  c.maxDelayUs = 10'000'000;  // the pacing rate alone, not the speed-up for a long queue
  Line line(4'000'000, c);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(line.pacer.push(kPacket, 0));
  // Packets sent over a while at each estimate, give or take a burst at each change (bytes sent ahead at the
  // old rate drain at the new one).
  struct Phase {
    int64_t estimateBps, forUs;
  };
  size_t before = 0;
  int64_t from = 0, prev = 4'000'000;
  for (const Phase ph : std::vector<Phase>{{4'000'000, 60'000}, {16'000'000, 60'000}, {1'000'000, 400'000}}) {
    SCOPED_TRACE(std::to_string(ph.estimateBps));
    line.pacer.setEstimate(ph.estimateBps, from);
    line.run(from, from + ph.forUs);
    const double want = paceOf(ph.estimateBps) * double(ph.forUs) / kPacket;
    EXPECT_NEAR(double(line.sent.size() - before), want,
                std::max(burstOf(prev), burstOf(ph.estimateBps)) / kPacket + 2);
    before = line.sent.size();
    from += ph.forUs;
    prev = ph.estimateBps;
  }
}

TEST(Pacer, NoPacketWaitsPastTheDelayBoundWhenTheEstimateCollapses) {
  Pacer::Config c;
  Line line(8'000'000, c);
  // Half a second of 8 Mbit/s video queued in one go, then the estimate falls to the floor.
  ASSERT_TRUE(line.pacer.push(kPacket, 0));
  std::vector<std::pair<int64_t, int>> more;
  for (int i = 1; i <= 15; ++i) more.push_back({i * 33'333, 28});
  line.pacer.setEstimate(100'000, 1);
  line.run(1, 5'000'000, more);
  ASSERT_EQ(line.sent.size(), 1u + 15 * 28);
  for (const Departure& d : line.sent) ASSERT_LE(d.waitedUs, c.maxDelayUs + c.frameBurstUs) << "sent at " << d.atUs;
  EXPECT_EQ(line.pacer.refused(), 0);
}

TEST(Pacer, EventsKeepTheirPlaceAndCostNothing) {
  // The same 22 packets with and without events among them: the packets leave at the same times, and each
  // event right behind the packet it followed.
  const auto run = [](bool events) {
    Pacer p({}, 4'000'000, 0);
    if (events) {
      EXPECT_TRUE(p.push(0, 0));
    }
    for (int i = 0; i < 21; ++i) EXPECT_TRUE(p.push(kPacket, 0));
    if (events) {
      EXPECT_TRUE(p.push(0, 0));
    }
    EXPECT_TRUE(p.push(kPacket, 0));
    std::vector<std::pair<int, int64_t>> out;  // (bytes, when)
    int64_t now = 0;
    while (p.queuedItems()) {
      while (auto s = p.pop(now)) out.push_back({s->bytes, now});
      if (auto due = p.nextSendUs(now)) now = *due;
    }
    return out;
  };
  const auto plain = run(false);
  const auto withEvents = run(true);
  ASSERT_EQ(plain.size(), 22u);
  ASSERT_EQ(withEvents.size(), 24u);
  EXPECT_EQ(withEvents[0], std::make_pair(0, int64_t(0)));
  EXPECT_EQ(withEvents[22], std::make_pair(0, withEvents[21].second));
  std::vector<std::pair<int, int64_t>> packets;
  for (const auto& d : withEvents)
    if (d.first > 0) packets.push_back(d);
  EXPECT_EQ(packets, plain);
}

TEST(Pacer, RefusesPastItsBoundAndTakesAgainOnceDrained) {
  Pacer::Config c;
  c.maxQueueBytes = 10 * kPacket;
  Pacer p(c, 4'000'000, 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.push(kPacket, 0));
  EXPECT_FALSE(p.push(kPacket, 0));
  EXPECT_TRUE(p.push(0, 0)) << "an event is never refused";
  EXPECT_EQ(p.refused(), 1);
  ASSERT_TRUE(p.pop(0));
  EXPECT_TRUE(p.push(kPacket, 0));
  p.clear();
  EXPECT_EQ(p.queuedItems(), 0u);
  EXPECT_EQ(p.queuedBytes(), 0);
  EXPECT_FALSE(p.nextSendUs(0));
}

TEST(Pacer, AnIdleLineLetsTheNextPacketGoAtOnce) {
  Pacer p({}, 4'000'000, 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.push(kPacket, 0));
  int64_t now = 0;
  while (p.queuedItems()) {
    while (p.pop(now)) {
    }
    if (auto due = p.nextSendUs(now)) now = *due;
  }
  // Long after the last burst drained.
  now += 50'000;
  ASSERT_TRUE(p.push(kPacket, now));
  EXPECT_EQ(p.nextSendUs(now), now);
  const auto s = p.pop(now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->waitedUs, 0);
  // The floor holds however low the estimate goes.
  p.setEstimate(0, now);
  EXPECT_EQ(p.rateBps(), Pacer::Config{}.minRateBps);
}
