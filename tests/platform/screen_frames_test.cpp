// The kept, scaled picture of the compositor's stream: after any change of the source its frames must show
// exactly what scaling the whole new source shows, and the rows a frame says are unchanged must be so.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/linux/screen_frames.h"

using platform::RowSpan;
using platform::ScreenFrame;
using platform::frames::Pool;
using platform::frames::ScaledPicture;

namespace {

struct Source {
  int w, h, stride;
  std::vector<uint8_t> px;
  Source(int w_, int h_) : w(w_), h(h_), stride(w_ * 4 + 8), px(size_t(stride) * h_) {
    std::mt19937 rng(1);
    for (auto& b : px) b = uint8_t(rng());
  }
  void paint(int x, int y, int cw, int ch, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int r = y; r < y + ch; ++r)
      for (int c = x; c < x + cw; ++c)
        for (int k = 0; k < 4; ++k) px[size_t(r) * stride + c * 4 + k] = uint8_t(rng());
  }
};

std::vector<uint8_t> pixels(const ScreenFrame& f) {
  std::vector<uint8_t> v(size_t(f.stride) * f.height);
  std::memcpy(v.data(), f.data, v.size());
  return v;
}

// What the whole source scaled at once gives.
std::vector<uint8_t> wholeScale(const Source& s, int ow, int oh) {
  auto pool = std::make_shared<Pool>();
  return pixels(platform::frames::scaleIntoPool(pool, s.px.data(), s.stride, s.w, s.h, ow, oh, 0));
}

// One picture in and the output redrawn, as the grabber does for each frame.
bool update(ScaledPicture& pic, const Source& s, int ow, int oh, bool fresh = false) {
  pic.take(s.px.data(), s.stride, s.w, s.h);
  return pic.redraw(ow, oh, fresh);
}

bool inSpans(const std::vector<RowSpan>& spans, int y) {
  for (const RowSpan& r : spans)
    if (y >= r.first && y < r.last) return true;
  return false;
}

}  // namespace

TEST(ScaledPicture, FramesShowTheWholeScaleAndTellTheRowsThatChanged) {
  // Down, up, the same size, and an aspect that leaves bars.
  const struct {
    int sw, sh, ow, oh;
  } cases[] = {{1920, 1080, 1280, 720},
               {180, 240, 360, 480},
               {400, 300, 400, 300},
               {1000, 777, 360, 480},
               {1440, 900, 1283, 611}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    Source s(c.sw, c.sh);
    auto pool = std::make_shared<Pool>();
    ScaledPicture pic;
    ASSERT_TRUE(update(pic, s, c.ow, c.oh));
    std::vector<ScreenFrame> held;  // frames kept a while, so buffers come back out of order
    ScreenFrame f = pic.frame(pool, 1);
    EXPECT_EQ(pixels(f), wholeScale(s, c.ow, c.oh));
    std::vector<uint8_t> before = pixels(f);
    uint64_t serial = f.serial;
    std::mt19937 rng(c.sw);
    for (int step = 0; step < 12; ++step) {
      // A small change anywhere, one row, a band at the top or bottom edge, or nothing.
      const int kind = step % 4;
      if (kind == 0) s.paint(int(rng() % (c.sw - 8)), int(rng() % (c.sh - 8)), 8, 8, rng());
      if (kind == 1) s.paint(0, int(rng() % c.sh), c.sw, 1, rng());
      if (kind == 2) s.paint(0, step % 8 < 4 ? 0 : c.sh - 3, c.sw / 2, 3, rng());
      const bool changed = update(pic, s, c.ow, c.oh);
      EXPECT_EQ(changed, kind != 3);
      held.push_back(std::move(f));
      if (held.size() > 2) held.erase(held.begin() + int(rng() % held.size()));
      f = pic.frame(pool, 1);
      const std::vector<uint8_t> now = pixels(f);
      ASSERT_EQ(now, wholeScale(s, c.ow, c.oh)) << "step " << step;
      EXPECT_EQ(f.serial, ++serial);
      ASSERT_TRUE(f.changedRows);
      for (int y = 0; y < c.oh; ++y) {
        if (!inSpans(*f.changedRows, y)) {
          ASSERT_EQ(0, std::memcmp(&now[size_t(y) * f.stride], &before[size_t(y) * f.stride], size_t(f.stride)))
              << "row " << y << " changed but was not told, step " << step;
        }
      }
      if (kind == 3) {
        EXPECT_TRUE(f.changedRows->empty());
      }
      before = now;
    }
  }
}

TEST(ScaledPicture, DecorationIsUndoneInReusedBuffersAndToldAsChanged) {
  Source s(640, 360);
  auto pool = std::make_shared<Pool>();
  ScaledPicture pic;
  update(pic, s, 320, 180);
  const auto mark = [](int y0) {
    return [y0](uint8_t* dst, int stride, QRect) {
      for (int y = y0; y < y0 + 4; ++y) std::memset(dst + size_t(y) * stride, 0xff, 40);
      return RowSpan{y0, y0 + 4};
    };
  };
  ScreenFrame a = pic.frame(pool, 0, mark(10));
  a = {};  // its buffer goes back to the pool and is taken again next
  ScreenFrame b = pic.frame(pool, 0, mark(100));
  ASSERT_TRUE(b.changedRows);
  EXPECT_EQ(*b.changedRows, (std::vector<RowSpan>{{10, 14}, {100, 104}}));
  const std::vector<uint8_t> whole = wholeScale(s, 320, 180);
  const std::vector<uint8_t> got = pixels(b);
  for (int y = 0; y < 180; ++y) {
    if (y >= 100 && y < 104) continue;
    ASSERT_EQ(0, std::memcmp(&got[size_t(y) * b.stride], &whole[size_t(y) * b.stride], size_t(b.stride))) << y;
  }
  b = {};
  ScreenFrame c = pic.frame(pool, 0);
  EXPECT_EQ(pixels(c), whole);
  EXPECT_EQ(*c.changedRows, (std::vector<RowSpan>{{100, 104}}));
}

TEST(ScaledPicture, AFreshViewOrNewSizeRedrawsEverything) {
  Source s(300, 200);
  auto pool = std::make_shared<Pool>();
  ScaledPicture pic;
  update(pic, s, 150, 100);
  ScreenFrame a = pic.frame(pool, 0);
  EXPECT_TRUE(update(pic, s, 150, 100, true));
  ScreenFrame b = pic.frame(pool, 0);
  EXPECT_EQ(*b.changedRows, (std::vector<RowSpan>{{0, 100}}));
  EXPECT_TRUE(update(pic, s, 200, 100));
  ScreenFrame c = pic.frame(pool, 0);
  EXPECT_EQ(c.width, 200);
  EXPECT_EQ(*c.changedRows, (std::vector<RowSpan>{{0, 100}}));
  EXPECT_EQ(pixels(c), wholeScale(s, 200, 100));
  EXPECT_NE(a.streamId, 0u);
  EXPECT_EQ(a.streamId, c.streamId);
  EXPECT_NE(ScaledPicture().frame(pool, 0).streamId, a.streamId);
}

TEST(ScaledPicture, ChangesOfEveryPictureTakenInCountThoughTheLastIsLikeTheFirst) {
  // A square that flickers each picture, of which only every other one makes a frame: each frame still
  // tells the rows the flicker touched, and a picture without any change tells none.
  Source s(640, 480);
  auto pool = std::make_shared<Pool>();
  ScaledPicture pic;
  update(pic, s, 320, 240);
  ScreenFrame f = pic.frame(pool, 0);
  const std::vector<uint8_t> first = s.px;
  s.paint(100, 200, 32, 32, 9);
  EXPECT_TRUE(pic.take(s.px.data(), s.stride, s.w, s.h));
  s.px = first;
  EXPECT_TRUE(pic.take(s.px.data(), s.stride, s.w, s.h));
  EXPECT_FALSE(pic.take(s.px.data(), s.stride, s.w, s.h));
  EXPECT_TRUE(pic.redraw(320, 240, false));
  f = pic.frame(pool, 0);
  ASSERT_TRUE(f.changedRows);
  ASSERT_EQ(f.changedRows->size(), 1u);
  EXPECT_LE(f.changedRows->front().first, 100);
  EXPECT_GE(f.changedRows->front().last, 116);
  EXPECT_EQ(pixels(f), wholeScale(s, 320, 240));
  EXPECT_FALSE(pic.take(s.px.data(), s.stride, s.w, s.h));
  EXPECT_FALSE(pic.redraw(320, 240, false));
  EXPECT_TRUE(pic.frame(pool, 0).changedRows->empty());
}

TEST(ScaledPicture, RowsTheSourceSaysMayDifferAreTheOnlyOnesCompared) {
  // Two blocks change; the source names the rows of the first only (the second's news comes late): the frame
  // shows the first, and the second once a later take names its rows.
  Source s(640, 480);
  auto pool = std::make_shared<Pool>();
  ScaledPicture pic;
  update(pic, s, 320, 240);
  (void)pic.frame(pool, 0);
  const Source before = s;
  s.paint(100, 40, 60, 30, 3);   // rows 40 to 70
  s.paint(300, 300, 60, 30, 4);  // rows 300 to 330
  const std::vector<RowSpan> first{{40, 70}}, none{}, second{{290, 340}};
  EXPECT_TRUE(pic.take(s.px.data(), s.stride, s.w, s.h, &first));
  EXPECT_TRUE(pic.redraw(320, 240, false));
  ScreenFrame f = pic.frame(pool, 0);
  ASSERT_TRUE(f.changedRows);
  // The block's rows halved, and no row much beyond the filter's reach.
  for (int y = 20; y < 35; ++y) EXPECT_TRUE(inSpans(*f.changedRows, y)) << y;
  for (int y : {0, 15, 40, 148, 239}) EXPECT_FALSE(inSpans(*f.changedRows, y)) << y;
  Source shown = before;
  shown.paint(100, 40, 60, 30, 3);
  EXPECT_EQ(pixels(f), wholeScale(shown, 320, 240));

  EXPECT_FALSE(pic.take(s.px.data(), s.stride, s.w, s.h, &none));
  EXPECT_TRUE(pic.take(s.px.data(), s.stride, s.w, s.h, &second));
  EXPECT_TRUE(pic.redraw(320, 240, false));
  f = pic.frame(pool, 0);
  EXPECT_EQ(pixels(f), wholeScale(s, 320, 240));
  for (int y = 150; y < 165; ++y) EXPECT_TRUE(inSpans(*f.changedRows, y)) << y;
  for (int y : {0, 20, 145, 170, 239}) EXPECT_FALSE(inSpans(*f.changedRows, y)) << y;
}
