// The pacing of pushed pictures on the manual time line: a source at twice the rate, at the rate with jitter,
// and at an odd rate above it; frames go as the pictures come where the rate allows, and never faster on average.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/screen_grabber.h"

namespace {

using namespace std::chrono_literals;
using platform::PushPacer;
using Clock = PushPacer::Clock;

struct Paced {
  std::vector<Clock::time_point> frames;
  Clock::duration longestWait{};  // from a picture's arrival to the frame that shows it
};

// Pictures at the given times; the newest one waiting goes when the pacer's wait is over, unless a newer one
// came first.
Paced pace(const std::vector<Clock::time_point>& arrivals, Clock::duration period) {
  PushPacer pacer;
  Paced r;
  bool held = false;
  Clock::time_point newest{}, wakeAt{};
  auto deliver = [&](Clock::time_point t) {
    pacer.delivered(t, period);
    r.frames.push_back(t);
    r.longestWait = std::max(r.longestWait, t - newest);
    held = false;
  };
  for (Clock::time_point a : arrivals) {
    if (held && wakeAt <= a) {
      Clock::time_point ignored;
      if (pacer.mayDeliver(wakeAt, period, false, &ignored)) deliver(wakeAt);
    }
    newest = a;  // a newer picture replaces a held one
    held = true;
    if (pacer.mayDeliver(a, period, true, &wakeAt)) deliver(a);
  }
  return r;
}

TEST(PushPacer, TakesPicturesAsTheyComeAndKeepsTheRate) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
  struct Case {
    const char* name;
    Clock::duration every;
    Clock::duration jitter;    // each arrival up to this much late, pseudo-random
    int minFrames, maxFrames;  // in 10 s
    Clock::duration maxWait;
  };
  const Case cases[] = {
      {"60 Hz source", std::chrono::nanoseconds(1'000'000'000 / 60), 0ms, 299, 302, 0ms},
      {"30 Hz source, jittery", period, 4ms, 299, 302, 0ms},
      {"40 Hz source", 25ms, 0ms, 298, 302, period * 5 / 4},
      {"60 Hz source, every other picture late", std::chrono::nanoseconds(1'000'000'000 / 60), 12ms, 280, 302,
       period * 5 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> arrivals;
    uint32_t rnd = 7;
    for (Clock::time_point t{}; t < Clock::time_point{} + 10s; t += c.every) {
      rnd = rnd * 1664525u + 1013904223u;
      const auto late = c.jitter.count() ? Clock::duration(rnd % c.jitter.count()) : Clock::duration::zero();
      arrivals.push_back(t + late);
    }
    const Paced r = pace(arrivals, period);
    EXPECT_GE(int(r.frames.size()), c.minFrames);
    EXPECT_LE(int(r.frames.size()), c.maxFrames);
    EXPECT_LE(r.longestWait, c.maxWait);
    // No second has more than its frames and a burst.
    for (int s = 0; s < 10; ++s) {
      const auto from = Clock::time_point{} + s * 1s;
      EXPECT_LE(std::count_if(r.frames.begin(), r.frames.end(), [&](auto t) { return t >= from && t < from + 1s; }),
                30 + int(PushPacer::kBurst) + 1);
    }
  }
}

TEST(PushPacer, AfterAPauseABurstGoesThenPicturesWaitTheirTurn) {
  const auto period = 40ms;
  PushPacer pacer;
  Clock::time_point wake;
  const Clock::time_point t{5s};
  for (auto at : {t, t + 1ms}) {  // a burst of two after a pause
    EXPECT_TRUE(pacer.mayDeliver(at, period, true, &wake));
    pacer.delivered(at, period);
  }
  // The credit is spent: a picture waits until a whole frame's worth and a quarter is back...
  EXPECT_FALSE(pacer.mayDeliver(t + 20ms, period, true, &wake));
  const double waitMs = std::chrono::duration<double, std::milli>(wake - t).count();
  EXPECT_NEAR(waitMs, 50.0, 0.001);
  EXPECT_FALSE(pacer.mayDeliver(t + 45ms, period, false, &wake));
  // ... unless a picture comes once most of one is: it goes as it comes.
  EXPECT_TRUE(pacer.mayDeliver(t + 31ms, period, true, &wake));
  pacer.delivered(t + 31ms, period);
  // It was early: the next one waits a little longer for it.
  EXPECT_FALSE(pacer.mayDeliver(t + 69ms, period, true, &wake));
  EXPECT_TRUE(pacer.mayDeliver(t + 71ms, period, true, &wake));
}

}  // namespace
