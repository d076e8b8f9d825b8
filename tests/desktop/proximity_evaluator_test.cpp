/*
 * Feeds scripted readings and times to ProximityEvaluator and checks the phase, the lock request
 * and the rounded signal that come back. advance() takes an already smoothed value, so the first
 * test needs no radio and no filter. Smoothing and the loss timeout are tested apart through
 * beginRanging(), addReading() and isLost(). Time is passed in as an argument, so nothing here
 * waits.
 */
#include <gtest/gtest.h>

#include "desktop/proximity.h"

namespace {

using P = ProximityPhase;

// One advance() call: at, signal and lost go in, while phase, lock and rssi are the update
// expected back.
struct Step {
  double at;                     // seconds
  std::optional<double> signal;  // smoothed signal
  bool lost;
  P phase;
  // True just on the step that enters locked; the next step in the same phase expects false.
  bool lock;
  std::optional<int> rssi;
};

// The steps of a scenario share one evaluator, so their order matters and each result depends on
// the steps before it.
struct Scenario {
  const char* name;
  ProximityConfig config;
  std::vector<Step> steps;
};

}  // namespace

TEST(ProximityEvaluator, PhasesFollowTheSmoothedSignal) {
  const ProximityConfig defaults;
  ProximityConfig shortGrace;
  // With ten seconds the departure at 0 is still leaving at 9 and locks at 10.
  shortGrace.graceSeconds = 10;
  const Scenario scenarios[] = {
      {"in range, leaving, hysteresis, back",
       defaults,
       {{0, -60, false, P::inRange, false, -60},
        {1, -80, false, P::leaving, false, -80},
        {2, -75, false, P::leaving, false, -75},  // below nearDbm + marginDb
        {3, -69, false, P::inRange, false, -69}}},
      {"grace runs out once per departure, then re-arms",
       defaults,
       {{0, -60, false, P::inRange, false, -60},
        {10, -80, false, P::leaving, false, -80},
        {39.9, -80, false, P::leaving, false, -80},
        {40, -80, false, P::locked, true, -80},
        {50, -72, false, P::locked, false, -72},   // near, but not near enough to leave locked
        {60, -70, false, P::inRange, false, -70},  // exactly nearDbm + marginDb
        {61, -79, false, P::leaving, false, -79},
        {90.9, -79, false, P::leaving, false, -79},
        {91, -79, false, P::locked, true, -79},
        {95, -79, false, P::locked, false, -79}}},
      {"first reading already far starts the grace",
       shortGrace,
       {{0, -85, false, P::leaving, false, -85},
        {9, -85, false, P::leaving, false, -85},
        {10, -85, false, P::locked, true, -85}}},
      {"no reading and not lost changes nothing",
       defaults,
       {{0, std::nullopt, false, P::searching, false, std::nullopt},
        {1, -60, false, P::inRange, false, -60},
        {2, std::nullopt, false, P::inRange, false, std::nullopt}}},
      {"lost link starts the grace like a weak signal",
       defaults,
       {{0, -60, false, P::inRange, false, -60},
        {5, -60, true, P::leaving, false, -60},
        {34, std::nullopt, true, P::leaving, false, std::nullopt},
        {35, -60, true, P::locked, true, -60},
        {36, -60, true, P::locked, false, -60}}},
      {"lost before any reading", defaults, {{0, std::nullopt, true, P::leaving, false, std::nullopt}}},
      {"rounding halves away from zero",
       defaults,
       {{0, -60.5, false, P::inRange, false, -61},
        {1, -60.4, false, P::inRange, false, -60},
        {2, -77.5, false, P::inRange, false, -78}}},
      {"threshold compared before rounding", defaults, {{0, -78.2, false, P::leaving, false, -78}}},
  };
  for (const auto& sc : scenarios) {
    ProximityEvaluator e(sc.config);
    for (const auto& st : sc.steps) {
      const auto u = e.advance(st.signal, base::seconds(st.at), st.lost);
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(u, (ProximityEvaluator::Update{st.phase, st.lock, st.rssi}))
          << sc.name << " at " << st.at << ": got " << proximityPhaseName(u.phase).toStdString()
          << " lock=" << u.lockNow << " rssi=" << u.rssi.value_or(999);
    }
  }
}

TEST(ProximityEvaluator, SmoothingAndLossTimeout) {
  ProximityEvaluator e{ProximityConfig{}};
  EXPECT_FALSE(e.isLost(base::seconds(100)));  // not ranging yet
  // Until a reading arrives, the five seconds count from here: 10 + 5 = 15, where a restart at 12
  // would give 17.
  e.beginRanging(base::seconds(10));
  e.beginRanging(base::seconds(12));  // only the first start counts
  EXPECT_FALSE(e.isLost(base::seconds(14.9)));
  EXPECT_TRUE(e.isLost(base::seconds(15)));
  // The first reading is taken as it is, since there is nothing to blend it with.
  e.addReading(-90, base::seconds(16));
  EXPECT_DOUBLE_EQ(*e.smoothed, -90);
  e.addReading(-50, base::seconds(17));
  // A later reading moves the value 0.4 of the way: -90 + 0.4 * 40 = -74.
  EXPECT_DOUBLE_EQ(*e.smoothed, -74);
  EXPECT_FALSE(e.isLost(base::seconds(21.9)));
  // The timeout now counts from the last reading: 17 + 5 = 22.
  EXPECT_TRUE(e.isLost(base::seconds(22)));
}

TEST(ProximityEvaluator, ExtremeSettingsStayDefined) {
  ProximityConfig c;
  c.nearDbm = std::numeric_limits<int>::max();
  c.marginDb = std::numeric_limits<int>::max();
  ProximityEvaluator e(c);
  EXPECT_EQ(e.advance(-50, base::seconds(0), false).phase, P::leaving);
  // The sum is 4294967294, so 3e9 is above nearDbm yet below what ends leaving. Wrapped to 32 bits
  // it would be -2, and the phase would turn inRange.
  EXPECT_EQ(e.advance(3e9, base::seconds(1), false).phase, P::leaving);  // nearDbm + marginDb does not wrap
  ProximityEvaluator f{ProximityConfig{}};
  // NaN counts as no reading, so the phase stays searching.
  EXPECT_EQ(f.advance(std::nan(""), base::seconds(0), false), (ProximityEvaluator::Update{P::searching, false, {}}));
  // The value is near enough for inRange but does not fit an int, so no rssi is reported.
  EXPECT_EQ(f.advance(1e300, base::seconds(0), false), (ProximityEvaluator::Update{P::inRange, false, {}}));
}

TEST(ProximityPhase, Names) {
  EXPECT_EQ(proximityPhaseName(P::searching), "searching");
  EXPECT_EQ(proximityPhaseName(P::inRange), "inRange");
  EXPECT_EQ(proximityPhaseName(P::leaving), "leaving");
  EXPECT_EQ(proximityPhaseName(P::locked), "locked");
}
