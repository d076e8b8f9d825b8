#pragma once
// MPEG-TS for the live HLS window. One program with an H.264 and an ADTS AAC stream, PTS only, and a
// program clock on the video PID. One muxer serves the whole session and writes each segment in turn into
// bytes the caller owns: a player reads the segments back to back as one stream, so the continuity
// counters and the clock run on across the cuts.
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
inline constexpr uint16_t kPcrPID = kVideoPID;
// The clock runs this far behind the PTS it is taken from, so each PES reaches the decoder before its time
// even when its first packet carries the PCR.
inline constexpr int64_t kPcrLead90 = 9000;  // 100 ms
// The standard wants a PCR at least every 100 ms. Video brings one with each frame, but frames can be far
// apart (a still screen is repeated only every 0.4 s, the host can stall); audio goes on every 1920 ticks
// between them, so a PCR-only packet goes out before the audio PES that is this far past the last PCR,
// which keeps the gap under 40 ms plus one audio frame.
inline constexpr int64_t kPcrEvery90 = 3600;  // 40 ms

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
  // Packets go into out from now on; the table cadence starts over. Nothing is written until out is set.
  void startSegment(SegmentBytes& out);
  // The current segment is done: nothing more goes into it.
  void endSegment() { out_ = nullptr; }

  // One PAT and one PMT packet.
  void writeTables();
  // One PES packet with the given PTS (90 kHz, taken modulo 2^33), its payload the concatenation of parts.
  // The tables go out first before the segment's first packet and before every 40th one. A PES on the PCR
  // PID carries a PCR in its first packet, with the random-access indicator when it begins a decodable
  // picture (an IDR access unit).
  void writePes(uint16_t pid, uint8_t streamId, int64_t pts90, std::initializer_list<std::span<const uint8_t>> parts,
                bool randomAccess = false);

 private:
  void writePsi(uint16_t pid, std::span<const uint8_t> section);
  void writePcrOnly(int64_t pcr27);
  // The PCR, in 27 MHz ticks, for a packet ahead of a PES with this PTS: never below zero, always rising.
  int64_t pcrFor(int64_t pts90) const;
  uint8_t nextCC(uint16_t pid);

  SegmentBytes* out_ = nullptr;
  uint8_t ccPat_ = 0, ccPmt_ = 0, ccVideo_ = 0, ccAudio_ = 0;
  uint64_t pesCount_ = 0;
  int64_t lastPcr27_ = -1;
};

}  // namespace sidecar::hls
