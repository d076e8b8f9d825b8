// The published lenses: sequence numbers, the ring of the last eight, and readers on other threads.
#include "capture/lens_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using capture::LensHistory;
using capture::TVLens;

namespace {

TVLens lensAt(double x, double zoom = 1) {
  TVLens l;
  l.region = QRectF(x, 0, 180, 240);
  l.zoom = zoom;
  return l;
}

}  // namespace

TEST(LensHistory, NumbersGrowOnlyWhenTheRegionChanges) {
  LensHistory h;
  EXPECT_EQ(h.currentSeq(), 0);
  EXPECT_EQ(h.lens(0).seq, 0);
  struct Step {
    QRectF region;
    bool regionChanged;
    int64_t seq;
  };
  const Step steps[] = {
      {QRectF(), false, 0},  // the region of the initial lens: unchanged
      {QRectF(10, 0, 180, 240), false, 1},
      {QRectF(10, 0, 180, 240), false, 1},
      {QRectF(10, 0, 180, 240), true, 2},  // said to have changed
      {QRectF(20, 0, 180, 240), true, 3},
  };
  for (const auto& s : steps) {
    TVLens l;
    l.region = s.region;
    const TVLens got = h.publish(l, s.regionChanged);
    EXPECT_EQ(got.seq, s.seq) << s.region.x();
    EXPECT_EQ(h.currentSeq(), s.seq);
    EXPECT_EQ(h.lens(0).region, s.region);
  }
}

TEST(LensHistory, TheRingHoldsTheLastEightPublishes) {
  LensHistory h;
  for (int i = 1; i <= 10; ++i) h.publish(lensAt(i, i), true);
  EXPECT_EQ(h.currentSeq(), 10);
  for (int64_t seq = 3; seq <= 10; ++seq) EXPECT_EQ(h.lens(seq).zoom, seq) << seq;
  for (int64_t seq : {1, 2, 11, -1, 0}) EXPECT_EQ(h.lens(seq).seq, 10) << seq;  // the current lens

  // A lens standing still is published again and again under one number: each publish takes a place.
  for (int i = 0; i < 6; ++i) h.publish(lensAt(10, 10), false);
  EXPECT_EQ(h.currentSeq(), 10);
  EXPECT_EQ(h.lens(9).zoom, 9);
  h.publish(lensAt(10, 10), false);
  EXPECT_EQ(h.lens(9).seq, 10);  // pushed out
}

TEST(LensHistory, ReadersOnOtherThreadsSeeWholeLenses) {
  LensHistory h;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        const int64_t seq = h.currentSeq();
        if (seq < last) ++backwards;
        last = seq;
        // Each lens carries its number in its zoom and region: a lens read half-written would not match.
        const TVLens l = h.lens(seq - 3);
        if (l.seq > 0 && (l.zoom != double(l.seq) || l.region.x() != double(l.seq))) ++torn;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) h.publish(lensAt(i, i), true);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(h.currentSeq(), 20000);
}
