// The counting rules of the browser code: a doubling wait and refusal per address, a doubling wait for the
// whole cast after its first 20 wrong codes, capped at a minute, on the manual clock.
#include "cast/browser/browser_code_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "support/manual_clock.h"

namespace {

using Verdict = BrowserCodeGuard::Verdict;

class CodeGuard : public ::testing::Test {
 protected:
  base::Instant now() const { return clk.clock.now(); }
  double waitOf(quint32 peer) const {
    const auto a = guard.ask(peer, now());
    return a.verdict == Verdict::wait ? base::toSeconds(a.retryAfter) : 0.0;
  }
  base::ScopedManualClock clk;
  BrowserCodeGuard guard;
};

constexpr quint32 kAddress = 0x0a4d0002;  // 10.77.0.2, and its neighbours after it

// One address alone: its waits double, its 10th wrong code refuses it for good, and it never slows the
// others while the cast has seen fewer than 20 wrong codes.
TEST_F(CodeGuard, EachAddressWaitsLongerAfterEveryWrongCodeThenIsRefused) {
  const quint32 guesser = kAddress, other = kAddress + 1;
  EXPECT_EQ(guard.ask(guesser, now()).verdict, Verdict::compare);
  double expected = BrowserCodeGuard::kFirstPeerDelay, total = 0;
  for (int n = 1; n <= BrowserCodeGuard::kMaxWrongPerPeer; ++n) {
    SCOPED_TRACE(n);
    const bool last = guard.wrong(guesser, now());
    EXPECT_EQ(last, n == BrowserCodeGuard::kMaxWrongPerPeer);
    EXPECT_EQ(guard.ask(other, now()).verdict, Verdict::compare);
    if (last) break;
    EXPECT_DOUBLE_EQ(waitOf(guesser), expected);
    clk.clock.advanceSeconds(expected - 0.01);
    EXPECT_EQ(guard.ask(guesser, now()).verdict, Verdict::wait);
    EXPECT_NEAR(waitOf(guesser), 0.01, 1e-6);
    clk.clock.advanceSeconds(0.01);
    EXPECT_EQ(guard.ask(guesser, now()).verdict, Verdict::compare);
    total += expected;
    expected *= 2;
  }
  EXPECT_DOUBLE_EQ(total, 511.0) << "the address's 10 codes span 1 + 2 + ... + 256 s";
  clk.clock.advanceSeconds(24 * 3600);
  EXPECT_EQ(guard.ask(guesser, now()).verdict, Verdict::refused);
  EXPECT_EQ(guard.ask(other, now()).verdict, Verdict::compare);
  // A second refusal is not reported again (the server logs the first).
  EXPECT_FALSE(guard.wrong(guesser, now()));
}

// Wrong codes from as many addresses as the guesser likes: the 20th starts a wait for every address, and
// each one after it doubles that wait up to a minute.
TEST_F(CodeGuard, TheCastWaitsAfterItsTwentiethWrongCode) {
  quint32 next = kAddress;
  for (int n = 1; n < BrowserCodeGuard::kFreeWrongPerCast; ++n) {
    guard.wrong(next++, now());
    EXPECT_EQ(guard.ask(next, now()).verdict, Verdict::compare) << n;
  }
  struct Step {
    int wrong;     // the cast's wrong codes so far
    double delay;  // the wait every address then has
  } steps[] = {{20, 1}, {21, 2}, {22, 4}, {23, 8}, {24, 16}, {25, 32}, {26, 60}, {27, 60}, {40, 60}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.wrong);
    while (guard.wrongCodes() < s.wrong) {
      clk.clock.advanceSeconds(waitOf(next));
      ASSERT_EQ(guard.ask(next, now()).verdict, Verdict::compare);
      guard.wrong(next++, now());
    }
    // A fresh address, one that never guessed, and the last guesser all wait the same.
    for (quint32 peer : {next, next + 1000, next - 1}) {
      EXPECT_EQ(guard.ask(peer, now()).verdict, Verdict::wait);
      EXPECT_DOUBLE_EQ(waitOf(peer), s.delay);
    }
    clk.clock.advanceSeconds(s.delay - 0.5);
    EXPECT_EQ(guard.ask(next, now()).verdict, Verdict::wait);
    clk.clock.advanceSeconds(0.5);
    EXPECT_EQ(guard.ask(next, now()).verdict, Verdict::compare);
  }
  // The longer of the two waits holds: an address that has guessed often waits out its own.
  const quint32 persistent = kAddress + 5000;
  for (int n = 0; n < 7; ++n) {
    clk.clock.advanceSeconds(600);
    guard.wrong(persistent, now());
  }
  EXPECT_DOUBLE_EQ(waitOf(persistent), 64.0);
  EXPECT_DOUBLE_EQ(waitOf(persistent + 1), BrowserCodeGuard::kMaxCastDelay);
}

// An hour's cast against a guesser with 200 addresses who asks from every one of them every 0.1 s: about 84 codes compared (20 at once, then at 1, 3, 7, 15, 31 and 63 s, then one a
// minute), under 1 % of the 10,000. When the guessing stops, the right code is compared within a minute.
TEST_F(CodeGuard, AnHourOfGuessingFromManyAddressesComparesUnderOnePercent) {
  const double hour = 3600, step = 0.1;
  std::vector<quint32> addresses;
  for (quint32 i = 0; i < 200; ++i) addresses.push_back(kAddress + i);
  int compared = 0;
  long asked = 0;
  for (int tick = 0; tick < int(hour / step); ++tick) {
    for (quint32 peer : addresses) {
      ++asked;
      if (guard.ask(peer, now()).verdict != Verdict::compare) continue;
      ++compared;
      guard.wrong(peer, now());
    }
    clk.clock.advanceSeconds(step);
  }
  RecordProperty("compared_in_an_hour", compared);
  std::printf("codes compared in an hour from %zu addresses: %d of %ld asked\n", addresses.size(), compared, asked);
  EXPECT_GE(compared, 80);
  EXPECT_LE(compared, 85);
  EXPECT_LT(compared * 100, 10000);

  // The viewer, on an address of its own, with the right code, right after the last try.
  const auto first = guard.ask(kAddress + 20000, now());
  ASSERT_EQ(first.verdict, Verdict::wait);
  EXPECT_LE(base::toSeconds(first.retryAfter), BrowserCodeGuard::kMaxCastDelay);
  clk.clock.advance(first.retryAfter);
  EXPECT_EQ(guard.ask(kAddress + 20000, now()).verdict, Verdict::compare);
}

}  // namespace
