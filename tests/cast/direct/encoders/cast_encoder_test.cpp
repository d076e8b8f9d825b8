#include "cast/direct/cast_encoder.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int64_t kMs = 1'000'000;  // ns

enum Nal { kSlice = 1, kIdr = 5, kSei = 6, kSps = 7, kPps = 8 };

struct Unit {
  QByteArray bytes;
  uint64_t pts;
};

// The types of the NAL units of an access unit, in order. A NAL unit found behind a 3-byte start code, or
// bytes before the first start code, make it invalid (empty).
std::vector<int> nalTypes(const QByteArray& au) {
  const auto* p = reinterpret_cast<const uint8_t*>(au.constData());
  const int n = int(au.size());
  std::vector<int> types;
  if (n < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) return {};
  for (int k = 0; k + 3 < n; ++k) {
    if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) {
      if (k == 0 || p[k - 1] != 0) return {};
      types.push_back(p[k + 3] & 0x1F);
    }
  }
  return types;
}

bool isKey(const Unit& u) {
  for (int t : nalTypes(u.bytes))
    if (t == kIdr) return true;
  return false;
}

// The profile_idc of the first SPS: 66 Baseline, 100 High.
int profileOf(const QByteArray& au) { return au.size() > 5 ? uint8_t(au[5]) : -1; }

// A BGRA test picture: four colour blocks, and a grey bar whose position makes consecutive frames differ.
struct Picture {
  int width, height;
  std::shared_ptr<std::vector<uint8_t>> pixels;
};

struct Rgb {
  int r, g, b;
};
const Rgb kBlocks[4] = {{230, 30, 30}, {30, 200, 40}, {40, 50, 220}, {240, 240, 240}};

Picture blocks(int w, int h, int bar) {
  auto px = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = kBlocks[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      if (x / 8 == bar % (w / 8) && y < h / 8) c = {128, 128, 128};
      uint8_t* p = px->data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  }
  return {w, h, px};
}

// Pixels that change everywhere from frame to frame, so that the rate control has to work.
Picture noise(int w, int h, unsigned seed) {
  auto px = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
  srand(seed);
  for (size_t i = 0; i < px->size(); i += 4) {
    const uint8_t v = uint8_t(rand() & 0xFF);
    (*px)[i] = v, (*px)[i + 1] = uint8_t(v / 2 + 40), (*px)[i + 2] = uint8_t(255 - v), (*px)[i + 3] = 255;
  }
  return {w, h, px};
}

platform::ScreenFrame frameOf(const Picture& p, int64_t grabbedAt) {
  platform::ScreenFrame f;
  f.width = p.width;
  f.height = p.height;
  f.stride = p.width * 4;
  f.data = p.pixels->data();
  f.hold = p.pixels;
  f.grabbedAt = grabbedAt;
  return f;
}

// Decodes a stream of access units with libavcodec; the pictures come back as BGRA.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

std::vector<Decoded> decodeAll(const std::vector<Unit>& units) {
  std::vector<Decoded> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Decoded d{frame->width, frame->height, std::vector<uint8_t>(size_t(frame->width) * frame->height * 4)};
      libyuv::I420ToARGB(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                         frame->linesize[2], d.bgra.data(), d.width * 4, d.width, d.height);
      out.push_back(std::move(d));
    }
  };
  for (const Unit& u : units) {
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.bytes.constData()));
    pkt->size = int(u.bytes.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ADD_FAILURE() << "the decoder refused unit at pts " << u.pts;
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

class CastEncoderTest : public ::testing::Test {
 protected:
  std::unique_ptr<CastEncoder> make(int w, int h, bool legacy, int64_t bitrate = 2'000'000) {
    auto e = std::make_unique<CastEncoder>(w, h, legacy, bitrate, 30, base::SerialQueue::Runs::onMainQueue);
    e->onAccessUnit = [this](const QByteArray& au, uint64_t pts) { units.push_back({au, pts}); };
    return e;
  }
  int64_t now() const { return mc.clock.now().count(); }
  void encodeAt(CastEncoder& e, const Picture& p, int64_t at) {
    e.encode(frameOf(p, at));
    mc.clock.runPending();
  }

  base::ScopedManualClock mc;
  std::vector<Unit> units;
};

TEST_F(CastEncoderTest, KeyUnitsCarryParameterSetsAndEveryNalHasALongStartCode) {
  struct Row {
    bool legacy;
    int profile;
  };
  for (const Row& r : {Row{true, 66}, Row{false, 100}}) {
    SCOPED_TRACE(r.legacy ? "legacy" : "high");
    units.clear();
    auto e = make(640, 360, r.legacy);
    ASSERT_TRUE(e->start());
    const int64_t t0 = now();
    for (int i = 0; i < 5; ++i) encodeAt(*e, blocks(640, 360, i), t0 + i * 33 * kMs);
    ASSERT_EQ(units.size(), 5u);

    EXPECT_EQ(units[0].pts, 0u);
    const std::vector<int> first = nalTypes(units[0].bytes);
    ASSERT_GE(first.size(), 3u) << "invalid Annex-B framing";
    EXPECT_EQ(first[0], kSps);
    EXPECT_EQ(first[1], kPps);
    EXPECT_EQ(first.back(), kIdr);
    EXPECT_EQ(profileOf(units[0].bytes), r.profile);
    for (size_t i = 1; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(units[i].pts, uint64_t(i * 33000));
      const std::vector<int> types = nalTypes(units[i].bytes);
      ASSERT_FALSE(types.empty()) << "invalid Annex-B framing";
      EXPECT_EQ(types[0], kSlice);
      for (int t : types) EXPECT_EQ(t, kSlice);
    }
    e->stop();
  }
}

TEST_F(CastEncoderTest, OutputTimesStartAtZeroAndOnlyIncrease) {
  struct Row {
    const char* name;
    std::vector<int64_t> grabbedMs;  // after the first frame's grab
    std::vector<uint64_t> ptsUS;
  };
  const std::vector<Row> rows = {
      {"steady", {0, 33, 66}, {0, 33000, 66000}},
      {"a repeated time is dropped", {0, 33, 33, 66}, {0, 33000, 66000}},
      {"an earlier time is dropped", {0, 40, 20, 50}, {0, 40000, 50000}},
      {"before the first frame is dropped", {0, -5, 10}, {0, 10000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    units.clear();
    auto e = make(320, 240, false);
    ASSERT_TRUE(e->start());
    // The zero is the first frame after start, wherever the capture's clock stands.
    const int64_t t0 = now() + 1234 * kMs;
    for (size_t i = 0; i < r.grabbedMs.size(); ++i) encodeAt(*e, blocks(320, 240, int(i)), t0 + r.grabbedMs[i] * kMs);
    std::vector<uint64_t> got;
    for (const Unit& u : units) got.push_back(u.pts);
    EXPECT_EQ(got, r.ptsUS);
  }
}

TEST_F(CastEncoderTest, UnitsDecodeToThePicture) {
  auto e = make(640, 360, false);
  ASSERT_TRUE(e->start());
  const int64_t t0 = now();
  for (int i = 0; i < 10; ++i) encodeAt(*e, blocks(640, 360, i), t0 + i * 33 * kMs);
  e->stop();
  const std::vector<Decoded> pictures = decodeAll(units);
  ASSERT_EQ(pictures.size(), 10u);
  const Decoded& last = pictures.back();
  ASSERT_EQ(last.width, 640);
  ASSERT_EQ(last.height, 360);
  // The middle of each block, clear of the bar and of block edges.
  const int xs[2] = {160, 480}, ys[2] = {120, 270};
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 2; ++bx) {
      const Rgb want = kBlocks[by * 2 + bx];
      const uint8_t* p = last.bgra.data() + (size_t(ys[by]) * 640 + xs[bx]) * 4;
      SCOPED_TRACE(testing::Message() << "block " << by * 2 + bx);
      EXPECT_NEAR(p[2], want.r, 12);
      EXPECT_NEAR(p[1], want.g, 12);
      EXPECT_NEAR(p[0], want.b, 12);
    }
  }
}

TEST_F(CastEncoderTest, FramesOfAnotherSizeAreScaledToTheEncoders) {
  auto e = make(320, 180, true);
  ASSERT_TRUE(e->start());
  encodeAt(*e, blocks(640, 360, 0), now());
  e->stop();
  const std::vector<Decoded> pictures = decodeAll(units);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 320);
  EXPECT_EQ(pictures[0].height, 180);
  const uint8_t* p = pictures[0].bgra.data() + (size_t(135) * 320 + 240) * 4;  // the white block
  EXPECT_GT(p[0], 220);
  EXPECT_GT(p[2], 220);
}

TEST_F(CastEncoderTest, StillScreenIsKeptAliveWithKeyFramesByTime) {
  struct Row {
    bool legacy;
    double keySeconds;
  };
  for (const Row& r : {Row{true, 1.0}, Row{false, 2.0}}) {
    SCOPED_TRACE(r.legacy ? "legacy" : "high");
    units.clear();
    auto e = make(320, 240, r.legacy);
    ASSERT_TRUE(e->start());
    encodeAt(*e, blocks(320, 240, 0), now());
    mc.clock.advanceSeconds(1.0);
    ASSERT_EQ(units.size(), 3u) << "one frame and two keep-alive repeats";
    EXPECT_EQ(units[1].pts, 400000u);
    EXPECT_EQ(units[2].pts, 800000u);

    mc.clock.advanceSeconds(9.0);
    std::vector<uint64_t> keys;
    for (const Unit& u : units)
      if (isKey(u)) keys.push_back(u.pts);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], 0u);
    // A repeat comes every 0.4 s, so the key frame falls on the first repeat at or after its time.
    for (size_t i = 1; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(keys[i] - keys[i - 1], uint64_t(std::llround(r.keySeconds * 1e6)));
      EXPECT_LE(keys[i] - keys[i - 1], uint64_t(std::llround((r.keySeconds + 0.4) * 1e6)));
    }
    EXPECT_GE(units.back().pts, 9'600'000u);
    e->stop();
  }
}

// The capture times a picture when it grabs it; the repeat of a still screen is timed when it fires on the
// encoder's queue. A change grabbed just before a repeat can reach the queue after it.
TEST_F(CastEncoderTest, APictureQueuedBehindARepeatIsStillSent) {
  struct Row {
    const char* name;
    std::vector<int64_t> grabbedMs;  // pictures that reach the encoder after the repeat at 400 ms
    std::vector<uint64_t> ptsUS;     // every unit, the first picture's and the repeat's included
    int newestBar;                   // the bar the last unit shows
  };
  const std::vector<Row> rows = {
      {"grabbed before the repeat", {390}, {0, 400000, 401000}, 1},
      {"two grabbed before the repeat", {380, 390}, {0, 400000, 401000, 402000}, 2},
      {"grabbed after the repeat", {420}, {0, 400000, 420000}, 1},
      {"the first picture again", {0}, {0, 400000}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    units.clear();
    auto e = make(320, 240, false);
    ASSERT_TRUE(e->start());
    const int64_t t0 = now();
    encodeAt(*e, blocks(320, 240, 0), t0);
    mc.clock.advanceSeconds(0.4);
    ASSERT_EQ(units.size(), 2u) << "the picture and its repeat";
    for (size_t i = 0; i < r.grabbedMs.size(); ++i) {
      encodeAt(*e, blocks(320, 240, r.grabbedMs[i] ? int(i) + 1 : 0), t0 + r.grabbedMs[i] * kMs);
    }
    e->stop();
    std::vector<uint64_t> got;
    for (const Unit& u : units) got.push_back(u.pts);
    EXPECT_EQ(got, r.ptsUS);
    // The bar's column in the top band is grey in the newest picture, red where an older one had it.
    const std::vector<Decoded> pictures = decodeAll(units);
    ASSERT_EQ(pictures.size(), units.size());
    const uint8_t* p = pictures.back().bgra.data() + (size_t(10) * 320 + r.newestBar * 8 + 4) * 4;
    EXPECT_NEAR(p[2], 128, 20);
    EXPECT_NEAR(p[1], 128, 20);
    if (r.newestBar > 0) {
      const uint8_t* old = pictures.back().bgra.data() + (size_t(10) * 320 + 4) * 4;
      EXPECT_NEAR(old[2], kBlocks[0].r, 20);
    }
  }
}

TEST_F(CastEncoderTest, NothingBeforeStartOrAfterStop) {
  auto e = make(320, 240, false);
  encodeAt(*e, blocks(320, 240, 0), now());
  mc.clock.advanceSeconds(1.0);
  EXPECT_TRUE(units.empty());

  ASSERT_TRUE(e->start());
  const int64_t t0 = now();
  encodeAt(*e, blocks(320, 240, 1), t0);
  encodeAt(*e, blocks(320, 240, 2), t0 + 33 * kMs);
  e->stop();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].pts, 0u);

  encodeAt(*e, blocks(320, 240, 3), t0 + 66 * kMs);
  e->setBitrate(1'000'000);
  mc.clock.advanceSeconds(3.0);
  EXPECT_EQ(units.size(), 2u);
  EXPECT_FALSE(e->start()) << "an encoder is not restarted";
}

TEST_F(CastEncoderTest, StartFailsAndLogsWhenNoCodecCanBeOpened) {
  TempDir dir;
  HostLog::setPathForTesting(dir.file("host.log"));
  auto e = make(1, 1, false);  // no picture left once rounded to even sizes
  EXPECT_FALSE(e->start());
  encodeAt(*e, blocks(16, 16, 0), now());
  mc.clock.advanceSeconds(1.0);
  EXPECT_TRUE(units.empty());
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains(QStringLiteral("cast encoder create failed -22")));
  HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
}

TEST_F(CastEncoderTest, SetBitrateChangesTheRateOfTheLiveCodec) {
  auto e = make(320, 240, true, 3'000'000);
  ASSERT_TRUE(e->start());
  const int64_t t0 = now();
  auto average = [&](int from, int count) {
    size_t bytes = 0;
    for (int i = from; i < from + count; ++i) bytes += size_t(units[size_t(i)].bytes.size());
    return double(bytes) / count;
  };
  int i = 0;
  for (; i < 90; ++i) encodeAt(*e, noise(320, 240, unsigned(i)), t0 + i * 33 * kMs);
  e->setBitrate(300'000);
  for (; i < 180; ++i) encodeAt(*e, noise(320, 240, unsigned(i)), t0 + i * 33 * kMs);
  ASSERT_EQ(units.size(), 180u);
  const double high = average(60, 30), low = average(150, 30);
  // 12.5 kB a frame at 3 Mbit/s. At 0.3 Mbit/s noise meets the lowest quality the codec may use (qmax 38)
  // at about 3 kB a frame, a quarter of that, whatever the number of slices; an unchanged codec stays near
  // the high rate.
  EXPECT_NEAR(high, 3e6 / 8 / 30, 3e6 / 8 / 30 * 0.4);
  EXPECT_LT(low, high / 3);
}

// A desktop as a screen shows it: a flat background, a top bar, and a window of dark text on white whose
// page can be scrolled. The text is set from a small font of stroke glyphs, in words, ragged lines and
// paragraphs, so that it repeats and leaves white space the way type does.
class Desktop {
 public:
  Desktop(int w, int h) : w_(w), h_(h), page_(size_t(kPageW) * kPageH, 255) {
    srand(7);
    std::vector<std::vector<uint8_t>> font(48, std::vector<uint8_t>(kGlyphW * kGlyphH, 255));
    for (auto& g : font) {
      for (int stroke = 0; stroke < 3; ++stroke) {
        const bool vertical = rand() % 2;
        const int at = rand() % (vertical ? kGlyphW - 1 : kGlyphH), from = rand() % 4, len = 3 + rand() % 7;
        for (int k = from; k < from + len; ++k) {
          const int x = vertical ? at : std::min(k, kGlyphW - 2), y = vertical ? std::min(k, kGlyphH - 1) : at;
          uint8_t* row = g.data() + size_t(y) * kGlyphW;
          row[x] = 40;
          if (vertical && x + 1 < kGlyphW - 1) row[x + 1] = std::min<uint8_t>(row[x + 1], 170);  // its soft edge
        }
      }
    }
    int line = 0;
    while ((line + 1) * kLineH < kPageH) {
      const int lines = 2 + rand() % 6;  // a paragraph, then a blank line
      for (int l = 0; l < lines && (line + 1) * kLineH < kPageH; ++l, ++line) {
        const int right = kPageW - 20 - rand() % (l + 1 == lines ? 500 : 80);
        for (int x = 16; x + 8 * kGlyphW < right;) {
          for (int letters = 2 + rand() % 7; letters > 0; --letters, x += kGlyphW) {
            const auto& g = font[size_t(rand()) % font.size()];
            uint8_t* at = page_.data() + size_t(line * kLineH + 3) * kPageW + x;
            for (int gy = 0; gy < kGlyphH; ++gy) {
              std::copy_n(g.data() + size_t(gy) * kGlyphW, kGlyphW, at + gy * kPageW);
            }
          }
          x += kGlyphW;  // the space after a word
        }
      }
      ++line;
    }
  }

  // The screen with the page scrolled down by `scroll` pixels.
  Picture at(int scroll) const {
    auto px = std::make_shared<std::vector<uint8_t>>(size_t(w_) * h_ * 4);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        uint8_t* p = px->data() + (size_t(y) * w_ + x) * 4;
        Rgb c = y < 28 ? Rgb{40, 40, 48} : Rgb{36, 84, 130};
        const int wx = x - kWinX, wy = y - kWinY;
        if (wx >= 0 && wy >= 0 && wx < kPageW && wy < kWinH) {
          if (wy < 30) {
            c = {220, 220, 224};  // the window's title bar
          } else {
            const uint8_t v = page_[size_t((wy - 30 + scroll) % kPageH) * kPageW + wx];
            c = {v, v, v};
          }
        }
        p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
      }
    }
    return {w_, h_, px};
  }

 private:
  static constexpr int kWinX = 120, kWinY = 60, kWinH = 640, kPageW = 1040, kPageH = 4000;
  static constexpr int kGlyphW = 8, kGlyphH = 12, kLineH = 18;
  int w_, h_;
  std::vector<uint8_t> page_;  // grey levels
};

// The bytes of the busiest second: the most that access units with presentation times in any window
// [t, t + 1 s) add up to.
int64_t busiestSecond(const std::vector<Unit>& units) {
  int64_t best = 0, sum = 0;
  size_t end = 0;
  for (size_t begin = 0; begin < units.size(); ++begin) {
    while (end < units.size() && units[end].pts < units[begin].pts + 1'000'000) sum += units[end++].bytes.size();
    best = std::max(best, sum);
    sum -= units[begin].bytes.size();
  }
  return best;
}

// A still screen lets the rate control save up; when the screen starts changing it must not spend all of
// the savings and the peak rate in the same second. A brisk scroll (28 pixels a frame) costs more than the
// average allows, while the codec's lowest quality still fits it.
TEST_F(CastEncoderTest, NoSecondCarriesMoreThanTheAllowanceWhenAStillScreenStartsScrolling) {
  constexpr int64_t kBitrate = 4'000'000;
  constexpr int64_t kLimit = 700'000;  // bytes in any second: 1.4 times the average
  const Desktop desktop(1280, 720);
  auto e = make(1280, 720, false, kBitrate);
  ASSERT_TRUE(e->start());
  const int64_t t0 = now();
  int frame = 0;
  for (; frame < 90; ++frame) encodeAt(*e, desktop.at(0), t0 + frame * kMs * 1000 / 30);
  for (int k = 1; k <= 150; ++k, ++frame) encodeAt(*e, desktop.at(k * 28), t0 + frame * kMs * 1000 / 30);
  e->stop();
  ASSERT_EQ(units.size(), 240u);
  const int64_t busiest = busiestSecond(units);
  EXPECT_LE(busiest, kLimit);
  EXPECT_GT(busiest, kLimit / 2) << "the scroll should press on the limit";
}

TEST(CastEncoderOnItsQueue, StopDeliversWhatWasEncodedFromOtherThreads) {
  std::mutex mu;
  std::vector<uint64_t> pts;
  CastEncoder e(320, 240, false, 1'000'000);
  e.onAccessUnit = [&](const QByteArray& au, uint64_t t) {
    EXPECT_FALSE(nalTypes(au).empty());
    std::lock_guard lk(mu);
    pts.push_back(t);
  };
  ASSERT_TRUE(e.start());
  // Grab times a minute ahead of the clock: however slowly a loaded machine codes the frames, the keep-alive
  // never finds the last one 0.4 s old and slips a repeat in ahead of the rest.
  const int64_t t0 = base::mainQueue().now().count() + 60 * 1000 * kMs;
  std::thread capture([&] {
    for (int i = 0; i < 30; ++i) e.encode(frameOf(blocks(320, 240, i), t0 + i * 33 * kMs));
  });
  // The bandwidth estimate arrives from the main queue while frames are being coded.
  for (int i = 0; i < 10; ++i) e.setBitrate(500'000 + i * 100'000);
  capture.join();
  e.stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(pts.size(), 30u);
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], uint64_t(i * 33000));
}

}  // namespace
