// The retransmission budget on a hand-driven clock: a receiver that asks for far more than the link
// carries gets a share of the estimate, in bursts no larger than the bucket.
#include "webrtc/retransmission_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sidecar::RetransmissionBudget;

namespace {

constexpr int kPacket = 1200;
const RetransmissionBudget::Config kDefaults;

// Asks for one retransmission every askEveryUs over forUs; returns the bytes let through.
int64_t flood(RetransmissionBudget& b, int64_t fromUs, int64_t forUs, int64_t askEveryUs) {
  int64_t bytes = 0;
  for (int64_t t = fromUs; t < fromUs + forUs; t += askEveryUs)
    if (b.take(kPacket, t)) bytes += kPacket;
  return bytes;
}

}  // namespace

TEST(RetransmissionBudget, AFloodGetsItsShareOfTheEstimateAndNoMore) {
  struct Row {
    int64_t estimateBps;
    int64_t askEveryUs;  // 20 Mbit/s of requests, or a trickle well inside the share
    bool allPass;
  };
  for (const Row r : std::vector<Row>{
           {3'000'000, 480, false}, {8'000'000, 480, false}, {40'000'000, 480, false}, {3'000'000, 100'000, true}}) {
    SCOPED_TRACE(std::to_string(r.estimateBps) + " every " + std::to_string(r.askEveryUs));
    RetransmissionBudget b({}, r.estimateBps, 0);
    const int64_t seconds = 4;
    const int64_t sent = flood(b, 0, seconds * 1'000'000, r.askEveryUs);
    const int64_t asked = (seconds * 1'000'000 + r.askEveryUs - 1) / r.askEveryUs;
    if (r.allPass) {
      EXPECT_EQ(sent, asked * kPacket);
      EXPECT_EQ(b.refused(), 0);
      continue;
    }
    // The share over the whole time, plus the full bucket it started with, within a packet.
    const double share = kDefaults.share * double(r.estimateBps) / 8 * double(seconds);
    const double bucket = kDefaults.share * double(r.estimateBps) / 8e6 * double(kDefaults.depthUs);
    EXPECT_LE(double(sent), share + bucket + kPacket);
    EXPECT_GE(double(sent), share - kPacket);
    EXPECT_EQ(b.sent() + b.refused(), asked);
  }
}

TEST(RetransmissionBudget, ABurstIsBoundedByTheBucketAndTheEstimateMovesIt) {
  RetransmissionBudget b({}, 8'000'000, 0);
  // 100 requests at one instant: only a bucket's worth goes (0.15 x 8 Mbit/s x 250 ms = 37,500 bytes).
  int burst = 0;
  for (int i = 0; i < 100; ++i) burst += b.take(kPacket, 1'000'000) ? 1 : 0;
  EXPECT_EQ(burst, 37'500 / kPacket);
  // The estimate falls: the bucket shrinks with it at once, and refills at the lower rate.
  b.setEstimate(2'000'000, 1'000'000);
  EXPECT_FALSE(b.take(kPacket, 1'000'000));
  const int64_t refill = flood(b, 1'000'000, 1'000'000, 1'000);
  EXPECT_NEAR(double(refill), 0.15 * 2'000'000 / 8, kPacket);
  // However low the estimate, a lost packet can still be resent now and then.
  b.setEstimate(0, 2'000'000);
  EXPECT_TRUE(b.take(kPacket, 10'000'000));
}
