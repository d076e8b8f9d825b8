#pragma once
// The Opus encoder of the audio track, called on the media task and destroyed by the stop sequence: the
// lock makes destruction wait for an encode in progress, and an encode after it is refused, so the
// library's handle is never used once freed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;

extern "C" int ql_set_bitrate(OpusEncoder* encoder, int bitrate);

namespace sidecar {

inline constexpr int opusSampleRate = 48000;
inline constexpr int opusChannels = 2;
inline constexpr int opusFrameMS = 20;
inline constexpr int opusFrameSamples = 960;  // per channel
inline constexpr int opusFrameInterleaved = opusFrameSamples * opusChannels;
inline constexpr int opusBitrate = 96000;
inline constexpr int opusMaxPacket = 4000;

class opusEncoder {
 public:
  // The encoder, or none with err set ("opus_encoder_create failed: %d", "opus set bitrate failed: %d").
  static std::unique_ptr<opusEncoder> create(std::string& err);
  ~opusEncoder();
  opusEncoder(const opusEncoder&) = delete;
  opusEncoder& operator=(const opusEncoder&) = delete;

  // One packet from exactly opusFrameInterleaved samples; false with err set otherwise.
  bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& packet, std::string& err);
  void close();

 private:
  explicit opusEncoder(OpusEncoder* h) : handle_(h) {}
  std::mutex mu_;
  OpusEncoder* handle_;
};

inline std::unique_ptr<opusEncoder> newOpusEncoder(std::string& err) { return opusEncoder::create(err); }

// The host's PCM (16-bit little-endian, stereo interleaved) cut into whole 20 ms frames. Samples wait at the
// front of pcmBuf until a frame is complete; the buffer is consumed from its front without moving the rest.
class OpusPacketizer {
 public:
  explicit OpusPacketizer(opusEncoder& enc) : enc_(enc) {}
  // Appends the bytes (an odd last byte is dropped) and hands each packet made to onPacket. A failed encode
  // loses its frame only.
  void push(std::span<const uint8_t> bytes, const std::function<void(std::span<const uint8_t>)>& onPacket);
  size_t waitingSamples() const { return pcmBuf_.size() - head_; }

 private:
  opusEncoder& enc_;
  std::vector<int16_t> pcmBuf_;
  size_t head_ = 0;
  std::vector<uint8_t> packet_;
};

}  // namespace sidecar
