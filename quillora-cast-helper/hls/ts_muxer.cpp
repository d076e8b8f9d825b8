/*
 * Cuts PES packets and program tables into 188-byte transport packets and appends them to the
 * current segment. writePes drives the work: it sends the tables when due, picks a clock value,
 * builds the PES header, then fills packets from header and payload. startSegment has to come
 * first, because writePes and writePsi return without output while out_ is null. It leaves the
 * continuity counters and the last PCR alone, which lets both run on into the next segment.
 */
#include "hls/ts_muxer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sidecar::hls {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

// Appends the checksum, high byte first, over all bytes present. The length bytes are covered too,
// so setSectionLength has to run before this.
void putCrc(std::vector<uint8_t>& s) {
  const uint32_t crc = crc32Mpeg(s);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(crc >> shift));
}

// section_length counts from after its own field through the CRC.
void setSectionLength(std::vector<uint8_t>& s) {
  // The CRC is not appended yet, hence plus 4; the three bytes up to and including the length
  // field do not count. The 12-byte PAT gives 13, the 22-byte PMT 23.
  const size_t len = s.size() + 4 - 3;
  s[1] = uint8_t(0xB0 | (len >> 8));
  s[2] = uint8_t(len);
}

// program_clock_reference: a 33-bit base at 90 kHz, six reserved bits, a 9-bit extension at 27 MHz.
void putPcr(uint8_t* at, int64_t pcr27) {
  // One 90 kHz tick is 300 ticks of 27 MHz, so 27000001 splits into base 90000 and extension 1.
  // The value must not be negative, which pcrFor ensures.
  const uint64_t base = uint64_t(pcr27 / 300) & ((uint64_t(1) << 33) - 1);
  const unsigned ext = unsigned(pcr27 % 300);
  at[0] = uint8_t(base >> 25);
  at[1] = uint8_t(base >> 17);
  at[2] = uint8_t(base >> 9);
  at[3] = uint8_t(base >> 1);
  // The base's lowest bit lands in bit 7, 0x7E sets the six reserved bits, and the extension's
  // ninth bit takes bit 0.
  at[4] = uint8_t((base & 1) << 7 | 0x7E | ext >> 8);
  at[5] = uint8_t(ext);
}

}  // namespace

uint8_t* SegmentBytes::appendPacket() {
  const size_t block = kPacketsPerBlock * kTsPacket;
  // True for an empty segment and whenever the last block is full, at multiples of 64 * 188 =
  // 12032 bytes. Growing the vector moves only the block pointers, so packet addresses already
  // handed out stay valid.
  if (size_ == blocks_.size() * block) blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(block));
  uint8_t* p = blocks_.back().get() + size_ % block;
  size_ += kTsPacket;
  return p;
}

bool SegmentBytes::visit(size_t offset, size_t length, const std::function<bool(const uint8_t*, size_t)>& out) const {
  const size_t block = kPacketsPerBlock * kTsPacket;
  // Clamps to what is stored; an offset at or past the end leaves nothing to visit and the result
  // is true. With 12220 bytes held, offset 12000 and length 100 give runs of 32 and 68 bytes.
  length = std::min(length, size_ > offset ? size_ - offset : 0);
  while (length > 0) {
    const size_t in = offset % block;
    const size_t n = std::min(length, block - in);
    if (!out(blocks_[offset / block].get() + in, n)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

std::vector<uint8_t> SegmentBytes::bytes() const {
  std::vector<uint8_t> all;
  all.reserve(size_);
  visit(0, size_, [&](const uint8_t* p, size_t n) {
    all.insert(all.end(), p, p + n);
    return true;
  });
  return all;
}

uint32_t crc32Mpeg(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

uint8_t TsMuxer::nextCC(uint16_t pid) {
  // A PID other than the PAT, PMT and video ones shares the audio counter.
  uint8_t* cc = pid == 0 ? &ccPat_ : pid == kPmtPID ? &ccPmt_ : pid == kVideoPID ? &ccVideo_ : &ccAudio_;
  // The caller gets the value before the step; after 15 comes 0.
  const uint8_t v = *cc;
  *cc = (v + 1) & 0x0F;
  return v;
}

void TsMuxer::startSegment(SegmentBytes& out) {
  // Only the pointer is kept, so the segment must outlive its use here, until endSegment or the
  // next startSegment.
  out_ = &out;
  pesCount_ = 0;
}

int64_t TsMuxer::pcrFor(int64_t pts90) const {
  // A PTS of 12000 gives (12000 - 9000) * 300 = 900000. If the PTS stalls or steps back, the
  // result is the last PCR plus one; a PTS below the lead cannot push it under zero.
  return std::max({(pts90 - kPcrLead90) * 300, lastPcr27_ + 1, int64_t(0)});
}

void TsMuxer::writePcrOnly(int64_t pcr27) {
  uint8_t* p = out_->appendPacket();
  p[0] = 0x47;
  p[1] = uint8_t(kPcrPID >> 8);
  p[2] = uint8_t(kPcrPID);
  // ccVideo_ holds the next value to send, so the last one sent is one less; the mask turns 0 into
  // 15.
  p[3] = uint8_t(0x20 | ((ccVideo_ - 1) & 0x0F));  // adaptation only: the counter does not advance
  // The field fills the packet after the header and this length byte: one flag byte, six of PCR
  // and 176 of stuffing.
  p[4] = 183;
  p[5] = 0x10;  // PCR
  putPcr(p + 6, pcr27);
  std::memset(p + 12, 0xFF, kTsPacket - 12);
  lastPcr27_ = pcr27;
}

void TsMuxer::writePsi(uint16_t pid, std::span<const uint8_t> section) {
  if (!out_) return;
  uint8_t* p = out_->appendPacket();
  // Filling first leaves stuffing after the section, which must fit in the 183 bytes behind the
  // pointer field.
  std::memset(p, 0xFF, kTsPacket);
  p[0] = 0x47;
  p[1] = uint8_t(0x40 | (pid >> 8));  // payload_unit_start
  p[2] = uint8_t(pid);
  p[3] = uint8_t(0x10 | nextCC(pid));  // payload only
  p[4] = 0;                            // pointer_field
  std::memcpy(p + 5, section.data(), section.size());
}

void TsMuxer::writeTables() {
  std::vector<uint8_t> pat = {0x00,
                              0,
                              0,
                              0x00,
                              0x01,
                              0xC1,
                              0x00,
                              0x00,  // transport_stream_id 1, version 0
                              0x00,
                              0x01,
                              uint8_t(0xE0 | (kPmtPID >> 8)),
                              uint8_t(kPmtPID)};
  setSectionLength(pat);
  putCrc(pat);
  writePsi(0, pat);

  // Stream type 0x1B marks H.264 and 0x0F ADTS AAC. The 0xE0 and 0xF0 bits are reserved ones ahead
  // of the PIDs and lengths.
  std::vector<uint8_t> pmt = {0x02,
                              0,
                              0,
                              0x00,
                              0x01,
                              0xC1,
                              0x00,
                              0x00,
                              uint8_t(0xE0 | (kVideoPID >> 8)),
                              uint8_t(kVideoPID),  // PCR_PID
                              0xF0,
                              0x00,  // no program info
                              0x1B,
                              uint8_t(0xE0 | (kVideoPID >> 8)),
                              uint8_t(kVideoPID),
                              0xF0,
                              0x00,
                              0x0F,
                              uint8_t(0xE0 | (kAudioPID >> 8)),
                              uint8_t(kAudioPID),
                              0xF0,
                              0x00};
  setSectionLength(pmt);
  putCrc(pmt);
  writePsi(kPmtPID, pmt);
}

void TsMuxer::writePes(uint16_t pid, uint8_t streamId, int64_t pts90,
                       std::initializer_list<std::span<const uint8_t>> parts, bool randomAccess) {
  if (!out_) return;
  if (pesCount_ % kTablesEvery == 0) writeTables();
  ++pesCount_;
  int64_t pcr27 = -1;
  if (pid == kPcrPID) {
    pcr27 = pcrFor(pts90);
    lastPcr27_ = pcr27;
  } else if (lastPcr27_ >= 0 && (pts90 - kPcrLead90) * 300 - lastPcr27_ >= kPcrEvery90 * 300) {
    // Reached only once a video PES has started the clock. With the last PCR at 2220000, an audio
    // PTS of 20000 gives 3300000, exactly 1080000 later, so the packet goes out.
    writePcrOnly(pcrFor(pts90));
  }

  size_t payloadLen = 0;
  for (const auto& part : parts) payloadLen += part.size();
  const uint64_t pts = uint64_t(pts90) & ((uint64_t(1) << 33) - 1);
  const size_t afterLength = 8 + payloadLen;                                     // flags, header length, PTS, payload
  const uint16_t pesLength = afterLength <= 0xFFFF ? uint16_t(afterLength) : 0;  // 0: unbounded (video only)
  // The PTS is split into 3, 15 and 15 bits, each group closed by a marker bit: 90000 becomes 21
  // 00 05 BF 21 in hex.
  const std::array<uint8_t, 14> header = {0x00,
                                          0x00,
                                          0x01,
                                          streamId,
                                          uint8_t(pesLength >> 8),
                                          uint8_t(pesLength),
                                          0x84,  // data_alignment_indicator
                                          0x80,  // PTS only
                                          0x05,
                                          uint8_t(0x21 | ((pts >> 29) & 0x0E)),
                                          uint8_t(pts >> 22),
                                          uint8_t(0x01 | ((pts >> 14) & 0xFE)),
                                          uint8_t(pts >> 7),
                                          uint8_t(0x01 | ((pts << 1) & 0xFE))};

  // Gather cursor over the header and the parts, so the payload is copied once, into the packets.
  const std::span<const uint8_t> first(header);
  auto part = parts.begin();
  std::span<const uint8_t> cur = first;
  bool inHeader = true;
  auto take = [&](uint8_t* dst, size_t n) {
    while (n > 0) {
      // A loop, since parts may be empty. The caller never takes more than header and parts hold
      // together, which keeps the iterator inside the list.
      while (cur.empty()) {
        cur = inHeader ? *part : *++part;
        inHeader = false;
      }
      const size_t k = std::min(n, cur.size());
      std::memcpy(dst, cur.data(), k);
      dst += k;
      n -= k;
      cur = cur.subspan(k);
    }
  };

  size_t left = header.size() + payloadLen;
  bool start = true;
  while (left > 0) {
    uint8_t* p = out_->appendPacket();
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    const uint8_t cc = nextCC(pid);
    const bool withPcr = start && pcr27 >= 0;
    // The adaptation field holds the flags and the PCR, or nothing; it also pads out a short payload.
    const size_t pcrBytes = withPcr ? 6 : 0;
    // 184 bytes without a PCR, 176 with one, as the length byte, flags and PCR take eight.
    const size_t room = kTsPacket - 4 - (withPcr ? 2 + pcrBytes : 0);
    const size_t n = std::min(left, room);
    if (withPcr || n < kTsPacket - 4) {
      // For n = 100 the field is 83 long, flags plus 82 stuffing bytes. For n = 183 it is 0: the
      // length byte alone fills the gap and no flags may follow.
      const size_t afLen = kTsPacket - 5 - n;
      p[3] = uint8_t(0x30 | cc);
      p[4] = uint8_t(afLen);
      if (afLen > 0) {
        p[5] = withPcr ? uint8_t(0x10 | (randomAccess ? 0x40 : 0)) : 0x00;
        if (withPcr) putPcr(p + 6, pcr27);
        std::memset(p + 6 + pcrBytes, 0xFF, afLen - 1 - pcrBytes);
      }
      take(p + 5 + afLen, n);
    } else {
      p[3] = uint8_t(0x10 | cc);
      take(p + 4, n);
    }
    left -= n;
    start = false;
  }
}

}  // namespace sidecar::hls
