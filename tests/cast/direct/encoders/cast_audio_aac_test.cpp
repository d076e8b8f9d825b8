/*
 * Checks an AAC encoder that takes interleaved 16-bit stereo PCM and hands out ADTS frames through
 * a callback. Sine tones with a known frequency per channel go in. What comes out is judged by its
 * header bits, by exact equality between differently chunked runs, and by decoding with libavcodec
 * and measuring the pitch. Most tests run the encoder on the main queue under a manual clock, so
 * output appears when pending work is run; the last one uses the encoder's own queue and has to
 * lock and wait.
 */
#include "cast/direct/cast_audio_aac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/manual_clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int kRate = 48000;
constexpr double kLeftHz = 440, kRightHz = 1000;

// Interleaved s16 stereo: a tone on each channel, from frame `first` on, so consecutive chunks join up.
QByteArray tone(int first, int frames) {
  QByteArray pcm(frames * 4, Qt::Uninitialized);
  auto* p = reinterpret_cast<uint8_t*>(pcm.data());
  for (int i = 0; i < frames; ++i) {
    // The phase comes from the absolute frame index, so tone(0, 2048) equals tone(0, 1024)
    // followed by tone(1024, 1024) byte for byte. The chunking test relies on this.
    const double t = double(first + i) / kRate;
    const int16_t l = int16_t(std::lround(12000 * std::sin(2 * M_PI * kLeftHz * t)));
    const int16_t r = int16_t(std::lround(9000 * std::sin(2 * M_PI * kRightHz * t)));
    // Low byte first, written by hand so the layout doesn't depend on the machine.
    p[i * 4] = uint8_t(l), p[i * 4 + 1] = uint8_t(uint16_t(l) >> 8);
    p[i * 4 + 2] = uint8_t(r), p[i * 4 + 3] = uint8_t(uint16_t(r) >> 8);
  }
  return pcm;
}

struct Adts {
  int syncword, id, layer, protectionAbsent, objectType, frequencyIndex, channels, length, fullness, blocks;
};

// Reads fields by bit offset, highest bit first, across byte borders. For the length in 80 2F 5F,
// the 13 bits from bit 30 are the low two bits of 80 (0), all of 2F (47) and the top three of 5F
// (2): 47 * 8 + 2 = 378.
Adts parse(const QByteArray& h) {
  auto bits = [&](int from, int n) {
    int v = 0;
    for (int i = from; i < from + n; ++i) v = (v << 1) | ((uint8_t(h[i / 8]) >> (7 - i % 8)) & 1);
    return v;
  };
  // The values must follow the member order of Adts. The header stores the object type less one,
  // hence the + 1.
  return {bits(0, 12), bits(12, 1), bits(13, 2),  bits(15, 1),  bits(16, 2) + 1,
          bits(18, 4), bits(23, 3), bits(30, 13), bits(43, 11), bits(54, 2)};
}

std::vector<std::vector<float>> decode(const std::vector<QByteArray>& frames) {
  std::vector<std::vector<float>> out(2);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  for (const QByteArray& a : frames) {
    // The packet only borrows these bytes: it has no buffer reference, so libavcodec copies them
    // on send and av_packet_free leaves them alone.
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(a.constData()));
    pkt->size = int(a.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ADD_FAILURE() << "the decoder refused a frame";
    while (avcodec_receive_frame(ctx, f) == 0) {
      EXPECT_EQ(f->format, AV_SAMPLE_FMT_FLTP);
      EXPECT_EQ(f->ch_layout.nb_channels, 2);
      EXPECT_EQ(f->sample_rate, kRate);
      for (int c = 0; c < 2; ++c) {
        // FLTP is planar, so each channel has its own plane of nb_samples floats.
        const auto* s = reinterpret_cast<const float*>(f->data[c]);
        out[size_t(c)].insert(out[size_t(c)].end(), s, s + f->nb_samples);
      }
    }
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// The frequency of a tone from its rising zero crossings, past the codec's start-up.
double frequency(const std::vector<float>& s) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 4096; i + 1 < s.size(); ++i) {
    if (s[i] < 0 && s[i + 1] >= 0) {
      if (first < 0) first = int(i);
      last = int(i);
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods. At 440 Hz, 101 crossings lie about 10,909 samples apart:
  // 100 * 48000 / 10909 is about 440. With fewer than two there is no period to measure, and the
  // result is 0.
  return crossings > 1 ? (crossings - 1) * double(kRate) / (last - first) : 0;
}

class CastAudioAACTest : public ::testing::Test {
 protected:
  // Feeds the chunks to a fresh start and returns what came out.
  std::vector<QByteArray> run(const std::vector<QByteArray>& chunks) {
    std::vector<QByteArray> frames;
    aac.start([&](const QByteArray& f) { frames.push_back(f); });
    for (const QByteArray& c : chunks) aac.feed(c);
    // Lets the queued input be coded before the stop; the second run, after it, leaves no queued
    // work holding the reference to the local `frames`.
    mc.clock.runPending();
    aac.stop();
    mc.clock.runPending();
    return frames;
  }

  // Declared before the encoder, so the manual clock is in place when the encoder is built and
  // outlives it.
  base::ScopedManualClock mc;
  CastAudioAAC aac{base::SerialQueue::Runs::onMainQueue};
};

TEST(CastAudioAACHeader, LengthAndFixedFields) {
  struct Row {
    int length;
    std::vector<uint8_t> bytes;
  };
  // The lengths exercise each part of the split field: 7 is a bare header, 2048 sets only the bit
  // that falls in the fourth byte, and 8191 fills all 13 bits.
  const std::vector<Row> rows = {
      {378, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},  // a 371-byte packet
      {7, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},
      {2048, {0xFF, 0xF1, 0x4C, 0x81, 0x00, 0x1F, 0xFC}},
      {8191, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    const QByteArray h = CastAudioAAC::adtsHeader(r.length);
    EXPECT_EQ(h, QByteArray(reinterpret_cast<const char*>(r.bytes.data()), qsizetype(r.bytes.size())));
    const Adts a = parse(h);
    EXPECT_EQ(a.syncword, 0xFFF);
    EXPECT_EQ(a.id, 0);  // MPEG-4
    EXPECT_EQ(a.layer, 0);
    EXPECT_EQ(a.protectionAbsent, 1);
    EXPECT_EQ(a.objectType, 2);      // AAC LC
    EXPECT_EQ(a.frequencyIndex, 3);  // 48 kHz
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.length, r.length);
    EXPECT_EQ(a.fullness, 0x7FF);
    EXPECT_EQ(a.blocks, 0);
  }
}

TEST_F(CastAudioAACTest, ChunkSizesAndTrailingPartialFramesDoNotChangeTheStream) {
  constexpr int kBlocks = 24;
  const std::vector<QByteArray> whole = {tone(0, kBlocks * 1024)};
  std::vector<QByteArray> padded;  // 4,098 bytes: 1,024 frames and half of one more
  // If the two extra bytes were carried over, every later sample would be shifted by half a frame.
  for (int b = 0; b < kBlocks; ++b) padded.push_back(tone(b * 1024, 1024) + QByteArray("\x7f\x7f", 2));
  std::vector<QByteArray> odd;
  const int sizes[] = {1, 7, 480, 1023, 1025, 4096, 333};
  for (int at = 0, k = 0; at < kBlocks * 1024; ++k) {
    const int n = std::min(sizes[k % 7], kBlocks * 1024 - at);
    odd.push_back(tone(at, n));
    if (k % 3 == 0) odd.push_back(QByteArray("\x01\x02\x03", 3));  // shorter than a frame
    at += n;
  }

  const std::vector<QByteArray> reference = run(whole);
  // Every 1,024 frames give one packet; the codec holds back one or two for its look-ahead.
  ASSERT_GE(reference.size(), size_t(kBlocks - 2));
  for (const QByteArray& f : reference) {
    ASSERT_GT(f.size(), 7);
    EXPECT_EQ(parse(f).length, f.size());
  }
  EXPECT_EQ(run(padded), reference);
  // All three runs share one encoder, so equality also requires that a start keeps nothing from
  // the run before.
  EXPECT_EQ(run(odd), reference);
}

TEST_F(CastAudioAACTest, NothingWhileStoppedAndARestartReplacesTheHandler) {
  aac.feed(tone(0, 8192));
  mc.clock.runPending();
  int first = 0, second = 0;
  aac.start([&](const QByteArray&) { ++first; });
  mc.clock.runPending();
  EXPECT_EQ(first, 0) << "input from before the start is not kept";

  aac.start([&](const QByteArray&) { ++second; });
  aac.feed(tone(0, 8192));
  mc.clock.runPending();
  EXPECT_EQ(first, 0);
  // 8,192 frames make eight packets, less up to two held back by the codec.
  EXPECT_GE(second, 6);

  aac.stop();
  // Taken before the queue runs again, so a packet delivered after the stop would show up as a
  // difference.
  const int atStop = second;
  aac.feed(tone(8192, 8192));
  mc.clock.runPending();
  EXPECT_EQ(second, atStop);
}

TEST(CastAudioAACOnItsQueue, StreamDecodesToTheTone) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<QByteArray> frames;
  CastAudioAAC aac;  // goes first: its queue may still be coding what is left when the test ends
  aac.start([&](const QByteArray& f) {
    std::lock_guard lk(mu);
    frames.push_back(f);
    cv.notify_all();
  });
  constexpr int kFrames = kRate * 3 / 2;
  const int sizes[] = {480, 1023, 4096, 1, 2000};
  for (int at = 0, k = 0; at < kFrames; ++k) {
    const int n = std::min(sizes[k % 5], kFrames - at);
    aac.feed(tone(at, n));
    at += n;
  }
  // 72,000 frames hold 70 whole packets; less the two the codec may hold back, 68 are sure to come
  // without a flush.
  const size_t want = kFrames / 1024 - 2;
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return frames.size() >= want; }));
  // Copied under the lock, since the handler may go on appending until the encoder has stopped.
  const std::vector<QByteArray> got = frames;
  lk.unlock();
  aac.stop();

  const auto pcm = decode(got);
  ASSERT_GE(pcm[0].size(), want * 1024);
  EXPECT_NEAR(frequency(pcm[0]), kLeftHz, kLeftHz * 0.01);
  EXPECT_NEAR(frequency(pcm[1]), kRightHz, kRightHz * 0.01);
}

}  // namespace
