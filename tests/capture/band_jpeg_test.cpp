// The banded JPEG coder: what a decoder shows must be what TurboJPEG's own coding of the same picture shows,
// and coding only the changed bands must give the very bytes a fresh coding of the new picture gives.
#include <gtest/gtest.h>

#include <QByteArray>
#include <random>
#include <vector>

#include <turbojpeg.h>

#include "capture/band_jpeg.h"

using capture::BandJpegEncoder;
using platform::RowSpan;

namespace {

struct Picture {
  int w, h, stride;
  std::vector<uint8_t> px;
  Picture(int w_, int h_, uint32_t seed) : w(w_), h(h_), stride(w_ * 4 + 12), px(size_t(stride) * h_) {
    std::mt19937 rng(seed);
    // Blocks of flat colour with some noise and text-like edges: what screens look like to a coder.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &px[size_t(y) * stride + x * 4];
        const int cell = (x / 37) * 7 + (y / 23) * 13;
        p[0] = uint8_t(cell * 29 + (rng() % 8));
        p[1] = uint8_t(cell * 53 + ((x ^ y) & 16 ? 90 : 0));
        p[2] = uint8_t(cell * 11 + (rng() % 3));
        p[3] = uint8_t(rng());  // the padding byte carries anything
      }
  }
  void paintRows(int first, int last, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = first; y < last; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) px[size_t(y) * stride + x * 4 + c] = uint8_t(rng());
  }
};

std::vector<uint8_t> decode(const uint8_t* data, size_t size, int* w = nullptr, int* h = nullptr) {
  tjhandle d = tjInitDecompress();
  int iw = 0, ih = 0, sub = 0, cs = 0;
  std::vector<uint8_t> out;
  if (tjDecompressHeader3(d, data, static_cast<unsigned long>(size), &iw, &ih, &sub, &cs) == 0) {
    out.resize(size_t(iw) * ih * 3);
    if (tjDecompress2(d, data, static_cast<unsigned long>(size), out.data(), iw, 0, ih, TJPF_RGB, 0) != 0) out.clear();
  }
  tjDestroy(d);
  if (w) *w = iw;
  if (h) *h = ih;
  return out;
}

std::vector<uint8_t> decode(const QByteArray& j, int* w = nullptr, int* h = nullptr) {
  return decode(reinterpret_cast<const uint8_t*>(j.constData()), size_t(j.size()), w, h);
}

std::vector<uint8_t> turboDecoded(const Picture& p, int quality) {
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(c, p.px.data(), p.w, p.stride, p.h, TJPF_BGRX, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT), 0);
  std::vector<uint8_t> d = decode(out, size);
  tjFree(out);
  tjDestroy(c);
  return d;
}

QByteArray fresh(const Picture& p, int quality) {
  BandJpegEncoder e;
  QByteArray j;
  EXPECT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, quality, nullptr, &j));
  return j;
}

}  // namespace

TEST(BandJpeg, ShowsWhatTurboJpegShowsAtEverySize) {
  // Widths and heights off the block grid, a single band, a short last band.
  const struct {
    int w, h, quality;
  } cases[] = {{1280, 720, 55}, {360, 480, 85}, {121, 120, 70}, {333, 17, 55}, {64, 16, 60}, {1000, 5, 85}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality);
    const Picture p(c.w, c.h, 7);
    const QByteArray j = fresh(p, c.quality);
    int w = 0, h = 0;
    const std::vector<uint8_t> ours = decode(j, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(ours == turboDecoded(p, c.quality));
  }
}

TEST(BandJpeg, CodingTheChangedBandsGivesTheBytesOfAFreshCoding) {
  Picture p(1280, 720, 3);
  BandJpegEncoder e;
  QByteArray j;
  ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 55, nullptr, &j));
  EXPECT_EQ(e.bandsCodedLast(), 45);

  const struct {
    std::vector<RowSpan> changes;
    int coded;
  } steps[] = {
      {{{100, 101}}, 1},           // one row inside band 6
      {{{15, 17}}, 2},             // across a band edge
      {{{0, 16}, {700, 720}}, 3},  // the first band and the last two
      {{{32, 48}, {40, 90}}, 4},   // overlapping changes count once
      {{}, 0},                     // nothing changed
  };
  uint32_t seed = 10;
  for (const auto& s : steps) {
    for (const RowSpan& r : s.changes) p.paintRows(r.first, r.last, seed++);
    ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 55, &s.changes, &j));
    EXPECT_EQ(e.bandsCodedLast(), s.coded);
    EXPECT_EQ(j, fresh(p, 55));
  }

  // Another quality, or another size, is coded whole whatever the changes say.
  const std::vector<RowSpan> none;
  ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 70, &none, &j));
  EXPECT_EQ(e.bandsCodedLast(), 45);
  EXPECT_EQ(j, fresh(p, 70));
  ASSERT_TRUE(e.encode(p.px.data(), p.w, 704, p.stride, 70, &none, &j));
  EXPECT_EQ(e.bandsCodedLast(), 44);
  int h = 0;
  EXPECT_FALSE(decode(j, nullptr, &h).empty());
  EXPECT_EQ(h, 704);
}

TEST(BandJpeg, ShortLastBandIsKeptAndRecodedAlike) {
  Picture p(200, 75, 5);  // bands of 16, the fifth has 11 rows
  BandJpegEncoder e;
  QByteArray j;
  ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 60, nullptr, &j));
  p.paintRows(70, 75, 1);
  const std::vector<RowSpan> last{{70, 75}};
  ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 60, &last, &j));
  EXPECT_EQ(e.bandsCodedLast(), 1);
  EXPECT_EQ(j, fresh(p, 60));
  p.paintRows(20, 30, 2);
  const std::vector<RowSpan> mid{{20, 30}};
  ASSERT_TRUE(e.encode(p.px.data(), p.w, p.h, p.stride, 60, &mid, &j));
  EXPECT_EQ(e.bandsCodedLast(), 1);
  EXPECT_EQ(j, fresh(p, 60));
}

TEST(BandJpeg, RefusesPicturesItCannotCode) {
  BandJpegEncoder e;
  QByteArray j;
  std::vector<uint8_t> px(64 * 4 * 16);
  EXPECT_FALSE(e.encode(nullptr, 64, 16, 256, 55, nullptr, &j));
  EXPECT_FALSE(e.encode(px.data(), 0, 16, 256, 55, nullptr, &j));
  EXPECT_FALSE(e.encode(px.data(), 64, 16, 100, 55, nullptr, &j));  // rows shorter than the width
  EXPECT_FALSE(e.encode(px.data(), 70000, 1, 280000, 55, nullptr, &j));
  EXPECT_TRUE(e.encode(px.data(), 64, 16, 256, 55, nullptr, &j));
}
