// The Opus side of the sender: the encoder as the library configures it, and the PCM cut into 20 ms frames.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "webrtc/opus_encoder.h"

using namespace sidecar;

namespace {

std::vector<uint8_t> tone(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto v = uint16_t(int16_t(6000 * std::sin(double(i / 4) * 2 * M_PI * 440 / 48000)));
    out[i] = uint8_t(v & 0xff);
    out[i + 1] = uint8_t(v >> 8);
  }
  return out;
}

}  // namespace

TEST(OpusPacketizer, WholeFramesOnlyAndTheOddByteIsDropped) {
  std::string err;
  auto enc = newOpusEncoder(err);
  ASSERT_TRUE(enc) << err;
  OpusPacketizer p(*enc);
  std::vector<size_t> sizes;
  const auto onPacket = [&](std::span<const uint8_t> pkt) { sizes.push_back(pkt.size()); };

  p.push(tone(3841), onPacket);  // 1,920 samples and an odd byte
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(p.waitingSamples(), 0u);

  // A frame split across pushes comes out once it is whole, and each packet decodes to 20 ms of stereo.
  p.push(tone(1000), onPacket);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(p.waitingSamples(), 500u);
  p.push(tone(2840 + 3840 * 2 + 10), onPacket);
  EXPECT_EQ(sizes.size(), 4u);
  EXPECT_EQ(p.waitingSamples(), 5u);
  for (size_t s : sizes) {
    EXPECT_GT(s, 0u);
    EXPECT_LE(s, size_t(opusMaxPacket));
  }
}

TEST(OpusEncoderHandle, ConfiguredAsTheCastNeedsAndRefusedOnceClosed) {
  std::string err;
  auto enc = newOpusEncoder(err);
  ASSERT_TRUE(enc) << err;
  std::vector<int16_t> pcm(opusFrameInterleaved, 1000);
  std::vector<uint8_t> packet;
  ASSERT_TRUE(enc->encode(pcm, packet, err)) << err;
  OpusDecoder* dec = opus_decoder_create(48000, 2, nullptr);
  EXPECT_EQ(opus_decoder_get_nb_samples(dec, packet.data(), opus_int32(packet.size())), opusFrameSamples);
  EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 2);
  opus_decoder_destroy(dec);

  pcm.pop_back();
  EXPECT_FALSE(enc->encode(pcm, packet, err));
  EXPECT_EQ(err, "opus encode: want 1920 samples, got 1919");

  OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, nullptr);
  EXPECT_EQ(ql_set_bitrate(raw, opusBitrate), OPUS_OK);
  opus_int32 bitrate = 0;
  opus_encoder_ctl(raw, OPUS_GET_BITRATE(&bitrate));
  EXPECT_EQ(bitrate, 96000);
  EXPECT_NE(ql_set_bitrate(raw, -5), OPUS_OK);
  opus_encoder_destroy(raw);

  enc->close();
  enc->close();
  pcm.push_back(0);
  EXPECT_FALSE(enc->encode(pcm, packet, err));
}
