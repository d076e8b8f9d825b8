/*
 * Wraps libopus for 20 ms stereo frames and cuts a byte stream into them. OpusPacketizer::push
 * collects samples, and each full frame goes through opusEncoder::encode to the callback. encode
 * and close share one mutex, and a null handle marks the encoder as closed.
 */
#include "webrtc/opus_encoder.h"

#include <opus/opus.h>

#include <cstdio>

extern "C" int ql_set_bitrate(OpusEncoder* encoder, int bitrate) {
  return opus_encoder_ctl(encoder, OPUS_SET_BITRATE_REQUEST, bitrate);
}

namespace sidecar {

std::unique_ptr<opusEncoder> opusEncoder::create(std::string& err) {
  int code = 0;
  OpusEncoder* h = opus_encoder_create(opusSampleRate, opusChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &code);
  if (!h || code != 0) {
    if (h) opus_encoder_destroy(h);
    err = "opus_encoder_create failed: " + std::to_string(code);
    return nullptr;
  }
  if (const int status = ql_set_bitrate(h, opusBitrate); status != 0) {
    opus_encoder_destroy(h);
    err = "opus set bitrate failed: " + std::to_string(status);
    return nullptr;
  }
  return std::unique_ptr<opusEncoder>(new opusEncoder(h));
}

opusEncoder::~opusEncoder() { close(); }

bool opusEncoder::encode(std::span<const int16_t> pcm, std::vector<uint8_t>& packet, std::string& err) {
  if (pcm.size() != size_t(opusFrameInterleaved)) {
    err = "opus encode: want " + std::to_string(opusFrameInterleaved) + " samples, got " + std::to_string(pcm.size());
    return false;
  }
  std::lock_guard lk(mu_);
  if (!handle_) {
    err = "opus encode: encoder closed";
    return false;
  }
  packet.resize(opusMaxPacket);
  // The library counts samples per channel, so 960 is passed for a span of 1920 values.
  const opus_int32 n = opus_encode(handle_, pcm.data(), opusFrameSamples, packet.data(), opusMaxPacket);
  if (n < 0) {
    err = "opus_encode failed: " + std::to_string(n);
    return false;
  }
  packet.resize(size_t(n));
  return true;
}

void opusEncoder::close() {
  std::lock_guard lk(mu_);
  // A second close, such as the destructor's after an explicit one, finds null and does nothing.
  if (handle_) opus_encoder_destroy(handle_);
  handle_ = nullptr;
}

void OpusPacketizer::push(std::span<const uint8_t> bytes,
                          const std::function<void(std::span<const uint8_t>)>& onPacket) {
  // Low byte first: 0x34 then 0x12 becomes 0x1234.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) pcmBuf_.push_back(int16_t(uint16_t(bytes[i] | bytes[i + 1] << 8)));
  std::string err;
  while (waitingSamples() >= size_t(opusFrameInterleaved)) {
    const std::span<const int16_t> frame(pcmBuf_.data() + head_, size_t(opusFrameInterleaved));
    // Moves on before encoding, so a frame that fails is not tried again and the loop ends.
    head_ += size_t(opusFrameInterleaved);
    if (enc_.encode(frame, packet_, err)) onPacket(packet_);
  }
  // Drop the consumed front once it outweighs what waits, so the buffer stays a frame or two long.
  if (head_ > 0 && head_ >= waitingSamples()) {
    // With 1920 consumed and 480 waiting, 480 are moved down; the erase moves no more samples than
    // it drops.
    pcmBuf_.erase(pcmBuf_.begin(), pcmBuf_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

}  // namespace sidecar
