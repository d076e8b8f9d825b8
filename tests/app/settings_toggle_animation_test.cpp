#include <gtest/gtest.h>

#include <algorithm>

#include "app/settings_toggle_animation.h"
#include "support/manual_clock.h"

namespace {

// The picture's state at a moment of the loop, on the manual clock from start().
struct Moment {
  double t;
  bool on;
  double knobMin, knobMax;
  double pointerMin, pointerMax;
  double cardMin, cardMax;
};

class ToggleLoop : public ::testing::Test {
 protected:
  // Absolute times, so the stages' deadlines are met to the nanosecond.
  void at(double t) {
    const base::Duration target = base::seconds(t);
    clock.clock.advance(target - elapsed);
    elapsed = target;
  }
  base::ScopedManualClock clock;
  SettingsToggleAnimation anim;
  base::Duration elapsed{};
};

TEST_F(ToggleLoop, RunsTheStagesAtTheirTimesAndLoopsEvery3_2s) {
  anim.start();
  const Moment moments[] = {
      {0.0, false, 0, 0, 0, 0, 1, 1},
      {0.4, false, 0, 0, 0.2, 0.8, 1, 1},  // the pointer glides
      {0.85, false, 0, 0, 1, 1, 1, 1},     // and rests on the switch
      {0.94, false, 0, 0, 1, 1, 1, 1},
      {0.95, true, 0, 0.05, 1, 1, 1, 1},  // the switch flips on; the knob starts to spring
      {1.2, true, 0.6, 1.2, 1, 1, 1, 1},
      {2.4, true, 0.99, 1.01, 1, 1, 1, 1},
      {2.5, true, 0.99, 1.01, 1, 1, 0.99, 1},  // the card starts to dim
      {2.7, true, 0.99, 1.01, 1, 1, 0.2, 0.95},
      {2.95, true, 0.99, 1.01, 1, 1, 0.15, 0.15},
      {3.0, false, 0, 0, 0, 0, 0.15, 0.16},  // pointer and switch jump back; the card comes back
      {3.15, false, 0, 0, 0, 0, 0.5, 0.7},
      {3.2, false, 0, 0, 0, 0, 1, 1},   // the next run
      {4.06, false, 0, 0, 1, 1, 1, 1},  // the next run's stages, just after their times
      {4.151, true, 0, 0.05, 1, 1, 1, 1},
      {6.151, true, 0.99, 1.01, 1, 1, 0.15, 0.15},
      {6.4 + 0.4, false, 0, 0, 0.2, 0.8, 1, 1},
  };
  for (const Moment& m : moments) {
    at(m.t);
    SCOPED_TRACE(testing::Message() << "t=" << m.t);
    EXPECT_EQ(anim.on(), m.on);
    EXPECT_GE(anim.knob(), m.knobMin - 1e-6);
    EXPECT_LE(anim.knob(), m.knobMax + 1e-6);
    EXPECT_GE(anim.pointer(), m.pointerMin - 1e-6);
    EXPECT_LE(anim.pointer(), m.pointerMax + 1e-6);
    EXPECT_GE(anim.cardOpacity(), m.cardMin - 1e-6);
    EXPECT_LE(anim.cardOpacity(), m.cardMax + 1e-6);
  }
}

TEST_F(ToggleLoop, TheKnobSpringsPastItsEnd) {
  anim.start();
  at(0.95);
  double peak = 0;
  for (int i = 1; i <= 40; ++i) {
    at(0.95 + i * 0.02);
    peak = std::max(peak, anim.knob());
  }
  EXPECT_GT(peak, 1.02) << "an under-damped spring overshoots";
  EXPECT_LT(peak, 1.2);
}

TEST_F(ToggleLoop, GrantedFromTheStartStaysStill) {
  anim.setGranted(true);
  anim.start();
  for (double t : {0.0, 0.9, 1.5, 2.8, 3.2, 5.0, 9.7}) {
    at(t);
    SCOPED_TRACE(t);
    EXPECT_TRUE(anim.on());
    EXPECT_EQ(anim.knob(), 1.0);
    EXPECT_EQ(anim.pointer(), 0.0);
    EXPECT_EQ(anim.cardOpacity(), 1.0);
  }
}

// A grant mid-run shows the switch on at once; the run's pending stages still dim the card once, and no new
// run starts. Taking the grant away starts a run at once.
TEST_F(ToggleLoop, AGrantMidRunLetsThatRunFinishAndStopsTheLoop) {
  anim.start();
  at(0.5);
  anim.setGranted(true);
  EXPECT_TRUE(anim.on());
  EXPECT_EQ(anim.knob(), 1.0);
  EXPECT_EQ(anim.pointer(), 0.0);
  at(2.95);
  EXPECT_NEAR(anim.cardOpacity(), 0.15, 1e-6) << "the pending dim still runs";
  at(3.3);
  EXPECT_EQ(anim.cardOpacity(), 1.0);
  at(6.0);
  EXPECT_EQ(anim.pointer(), 0.0) << "no run after the grant";
  EXPECT_EQ(anim.cardOpacity(), 1.0);

  anim.setGranted(false);
  EXPECT_FALSE(anim.on());
  at(6.35);
  EXPECT_GT(anim.pointer(), 0.2) << "a run starts at once";
}

TEST_F(ToggleLoop, WaitingRingGrowsFromTheDotEvery1_4s) {
  EXPECT_EQ(anim.ring(), 0.0);
  anim.start();
  at(0.7);
  const double mid = anim.ring();
  EXPECT_GT(mid, 0.5);  // ease-out: more than half way at half time
  EXPECT_LT(mid, 1.0);
  at(1.39);
  EXPECT_GT(anim.ring(), 0.99);
  at(1.41);
  EXPECT_LT(anim.ring(), 0.05) << "starts again from the dot";
}

}  // namespace
