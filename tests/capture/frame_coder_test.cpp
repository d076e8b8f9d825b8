// The frame path's JPEG: which frames may reuse the bands of the one coded before, and that reuse shows the
// new picture.
#include "capture/frame_coder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using capture::FrameCoder;
using platform::RowSpan;
using platform::ScreenFrame;

namespace {

constexpr int kW = 64, kH = 64;  // four bands

struct Pixels {
  std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kW) * kH * 4);
  void paintRows(int first, int last, uint8_t v) {
    for (int y = first; y < last; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) px[size_t(y) * kW * 4 + x * 4 + c] = uint8_t(v + x * 3 + y * (c + 1));
  }
  ScreenFrame frame(uint64_t stream, uint64_t serial, std::optional<std::vector<RowSpan>> changed) const {
    ScreenFrame f;
    f.width = kW;
    f.height = kH;
    f.stride = kW * 4;
    f.data = px.data();
    f.streamId = stream;
    f.serial = serial;
    if (changed) f.changedRows = std::make_shared<const std::vector<RowSpan>>(*changed);
    return f;
  }
};

QByteArray freshCoding(const Pixels& p) {
  FrameCoder c;
  QByteArray j;
  EXPECT_TRUE(c.encode(p.frame(0, 0, std::nullopt), 70, &j));
  return j;
}

}  // namespace

TEST(FrameCoder, OnlyTheNextFrameOfTheSameStreamReusesBands) {
  struct Case {
    const char* name;
    uint64_t stream, serial;
    int coded;  // bands, after a first frame of stream 7, serial 1; the new frame changes rows 20 to 24
  };
  const Case cases[] = {
      {"the next one", 7, 2, 1},
      {"one skipped", 7, 3, 4},
      {"the same serial again", 7, 1, 4},
      {"another stream", 8, 2, 4},
      {"a stream that tells nothing", 0, 2, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pixels p;
    p.paintRows(0, kH, 10);
    FrameCoder c;
    QByteArray j;
    ASSERT_TRUE(c.encode(p.frame(7, 1, std::nullopt), 70, &j));
    EXPECT_EQ(c.bandsCodedLast(), 4);
    p.paintRows(20, 24, 200);
    ASSERT_TRUE(c.encode(p.frame(k.stream, k.serial, std::vector<RowSpan>{{20, 24}}), 70, &j));
    EXPECT_EQ(c.bandsCodedLast(), k.coded);
    EXPECT_EQ(j, freshCoding(p));  // whatever was reused, the bytes are those of the new picture
  }
  // From a stream that tells nothing, even serials that count up reuse nothing.
  Pixels p;
  FrameCoder c;
  QByteArray j;
  ASSERT_TRUE(c.encode(p.frame(0, 1, std::nullopt), 70, &j));
  ASSERT_TRUE(c.encode(p.frame(0, 2, std::vector<RowSpan>{}), 70, &j));
  EXPECT_EQ(c.bandsCodedLast(), 4);
}

TEST(FrameCoder, AFailedFrameMakesTheNextOneWhole) {
  Pixels p;
  p.paintRows(0, kH, 10);
  FrameCoder c;
  QByteArray j;
  ASSERT_TRUE(c.encode(p.frame(7, 1, std::nullopt), 70, &j));
  ScreenFrame bad = p.frame(7, 2, std::vector<RowSpan>{});
  bad.stride = 10;  // rows shorter than the width
  EXPECT_FALSE(c.encode(bad, 70, &j));
  p.paintRows(0, 4, 99);
  ASSERT_TRUE(c.encode(p.frame(7, 3, std::vector<RowSpan>{{0, 4}}), 70, &j));
  EXPECT_EQ(c.bandsCodedLast(), 4);
  EXPECT_EQ(j, freshCoding(p));
}
