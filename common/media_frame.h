#pragma once
// The media frame of the host-to-sidecar socket: a 4-byte length L, a kind byte, an 8-byte time in
// microseconds and L - 9 payload bytes, all big-endian. The host's bridge writes it and the sidecar reads
// it; both include this one header so the two ends cannot drift apart. No Qt, no I/O of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace media_frame {

inline constexpr uint8_t kindVideo = 1;     // one H.264 access unit, Annex-B
inline constexpr uint8_t kindAudio = 2;     // PCM s16le, stereo interleaved, 48 kHz
inline constexpr uint8_t kindAudioAAC = 3;  // one AAC frame with its ADTS header

inline constexpr size_t kLengthBytes = 4;
inline constexpr size_t kHeaderBytes = 13;  // length + kind + ptsUS
inline constexpr uint32_t minFrameLen = 9;  // kind + ptsUS, empty payload
inline constexpr uint32_t maxFrameLen = 16'777'216;
// The largest payload the sidecar accepts; a longer one ends its media reading.
inline constexpr size_t maxPayload = maxFrameLen - minFrameLen;

using Header = std::array<uint8_t, kHeaderBytes>;

inline void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
inline uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The 13 bytes that precede a payload of payloadSize bytes. The caller keeps payloads within the 32-bit
// length field (payloadSize <= 4,294,967,286); the encoders never come near it.
inline Header encodeHeader(uint8_t kind, uint64_t ptsUS, size_t payloadSize) {
  Header h{};
  putBE(h.data(), uint64_t(payloadSize) + minFrameLen, 4);
  h[4] = kind;
  putBE(h.data() + 5, ptsUS, 8);
  return h;
}

inline uint32_t decodeLength(const uint8_t* p) { return uint32_t(getBE(p, 4)); }
inline bool lengthInRange(uint32_t len) { return len >= minFrameLen && len <= maxFrameLen; }

struct Frame {
  uint8_t kind = 0;
  uint64_t ptsUS = 0;
  std::vector<uint8_t> payload;
};

// Reads one frame from r, whose readExact(void*, size_t) returns false on a short read or an error. The
// body lands in one buffer of exactly its size. On failure err says why and nothing is returned.
template <typename Reader>
std::optional<Frame> readFrame(Reader& r, std::string& err) {
  uint8_t lenBytes[kLengthBytes];
  if (!r.readExact(lenBytes, sizeof lenBytes)) {
    err = r.error();
    return std::nullopt;
  }
  const uint32_t len = decodeLength(lenBytes);
  if (!lengthInRange(len)) {
    err = "media frame length out of range: " + std::to_string(len);
    return std::nullopt;
  }
  uint8_t head[minFrameLen];
  if (!r.readExact(head, sizeof head)) {
    err = r.error();
    return std::nullopt;
  }
  Frame f;
  f.kind = head[0];
  f.ptsUS = getBE(head + 1, 8);
  f.payload.resize(len - minFrameLen);
  if (!f.payload.empty() && !r.readExact(f.payload.data(), f.payload.size())) {
    err = r.error();
    return std::nullopt;
  }
  return f;
}

}  // namespace media_frame
