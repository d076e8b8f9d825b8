#pragma once
// MPEG-TS for the live HLS window. One program with an H.264 and an ADTS AAC stream, PTS only and no PCR:
// the Cast receivers this feeds time playback from the PES timestamps, and leaving the clock references out
// keeps every adaptation field down to plain stuffing. Writes into segment bytes the caller owns.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace sidecar::hls {

inline constexpr uint16_t kVideoPID = 256;
inline constexpr uint16_t kAudioPID = 257;
inline constexpr uint16_t kPmtPID = 0x1000;
inline constexpr uint8_t kVideoStreamId = 0xE0;
inline constexpr uint8_t kAudioStreamId = 0xC0;
inline constexpr int kTsPacket = 188;
// The tables are repeated before every this many PES packets, so a reader that joins mid-segment finds
// them soon.
inline constexpr int kTablesEvery = 40;

// A segment's bytes, whole transport packets in fixed blocks: a growing segment never reallocates or
// copies what it holds, so the window costs its own size and not twice that while a segment fills.
class SegmentBytes {
 public:
  static constexpr size_t kPacketsPerBlock = 64;
  // 188 bytes at the end, contents unspecified.
  uint8_t* appendPacket();
  size_t size() const { return size_; }
  // Calls out for each contiguous run of [offset, offset + length); stops when it returns false.
  bool visit(size_t offset, size_t length, const std::function<bool(const uint8_t*, size_t)>& out) const;
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t size_ = 0;
};

// The MPEG-2 systems CRC (polynomial 0x04C11DB7, not reflected, initial value all ones, no final xor).
uint32_t crc32Mpeg(std::span<const uint8_t> bytes);

class TsMuxer {
 public:
  explicit TsMuxer(SegmentBytes& out) : out_(out) {}

  // One PAT and one PMT packet.
  void writeTables();
  // One PES packet with the given PTS (90 kHz, taken modulo 2^33), its payload the concatenation of parts.
  // The tables go out first before the first packet and before every 40th one.
  void writePes(uint16_t pid, uint8_t streamId, int64_t pts90, std::initializer_list<std::span<const uint8_t>> parts);

 private:
  void writePsi(uint16_t pid, std::span<const uint8_t> section);
  uint8_t nextCC(uint16_t pid);

  SegmentBytes& out_;
  uint8_t ccPat_ = 0, ccPmt_ = 0, ccVideo_ = 0, ccAudio_ = 0;
  uint64_t pesCount_ = 0;
};

}  // namespace sidecar::hls
