#pragma once
// A reader of the transport stream written for the HLS window, written from ISO/IEC 13818-1 and separate
// from the muxer, so the tests check the bytes against the standard and not against the muxer's own code.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tsread {

struct Packet {
  uint16_t pid = 0;
  bool start = false;
  uint8_t afc = 0;  // adaptation_field_control
  uint8_t cc = 0;
  std::vector<uint8_t> adaptation;  // the adaptation field after its length byte, when afc has one
  bool hasAdaptation = false;
  bool discontinuity = false, randomAccess = false;
  int64_t pcr = -1;  // program_clock_reference in 27 MHz ticks, when the adaptation field has one
  std::vector<uint8_t> payload;
};

struct Pes {
  uint16_t pid = 0;
  uint8_t streamId = 0;
  uint8_t flags1 = 0, flags2 = 0;
  uint16_t declaredLength = 0;
  int64_t pts = -1;
  std::vector<uint8_t> payload;  // the elementary stream bytes after the PES header
};

struct Stream {
  std::vector<Packet> packets;
  std::vector<Pes> pes;
  // One letter per unit start, in order: A (PAT), M (PMT), V and S (video and audio PES).
  std::string shape;
  std::vector<std::vector<uint8_t>> sections;  // PSI sections, CRC included
  std::string error;
};

// The bitwise MPEG-2 CRC-32; run over a section including its CRC it gives 0 for an intact section.
inline uint32_t crc(std::span<const uint8_t> b) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t byte : b) {
    for (int i = 7; i >= 0; --i) {
      const bool bit = ((c >> 31) ^ (byte >> i)) & 1;
      c = (c << 1) ^ (bit ? 0x04C11DB7 : 0);
    }
  }
  return c;
}

inline Stream read(std::span<const uint8_t> ts) {
  Stream s;
  if (ts.size() % 188 != 0) {
    s.error = "size not a multiple of 188";
    return s;
  }
  // Per PID: the slot in s.pes taken at the unit start (so s.pes stays in stream order) and the raw bytes.
  std::map<uint16_t, std::pair<size_t, std::vector<uint8_t>>> open;
  auto flush = [&](uint16_t pid) {
    auto it = open.find(pid);
    if (it == open.end()) return;
    const auto& raw = it->second.second;
    if (raw.size() < 9 || raw[0] != 0 || raw[1] != 0 || raw[2] != 1) {
      s.error = "bad PES start";
    } else {
      Pes out;
      out.pid = pid;
      out.streamId = raw[3];
      out.declaredLength = uint16_t(raw[4] << 8 | raw[5]);
      out.flags1 = raw[6];
      out.flags2 = raw[7];
      const size_t hdr = 9 + raw[8];
      if ((out.flags2 & 0x80) && raw.size() >= 14) {
        out.pts = (int64_t(raw[9] & 0x0E) << 29) | (int64_t(raw[10]) << 22) | (int64_t(raw[11] & 0xFE) << 14) |
                  (int64_t(raw[12]) << 7) | (raw[13] >> 1);
      }
      if (out.declaredLength != 0 && out.declaredLength != raw.size() - 6) s.error = "PES length mismatch";
      out.payload.assign(raw.begin() + std::min(hdr, raw.size()), raw.end());
      s.pes[it->second.first] = std::move(out);
    }
    open.erase(it);
  };
  for (size_t at = 0; at < ts.size(); at += 188) {
    const uint8_t* b = ts.data() + at;
    if (b[0] != 0x47) {
      s.error = "lost sync";
      return s;
    }
    Packet p;
    p.start = b[1] & 0x40;
    p.pid = uint16_t((b[1] & 0x1F) << 8 | b[2]);
    p.afc = (b[3] >> 4) & 3;
    p.cc = b[3] & 0x0F;
    size_t off = 4;
    if (p.afc & 2) {
      const size_t len = b[4];
      p.hasAdaptation = true;
      p.adaptation.assign(b + 5, b + 5 + std::min<size_t>(len, 183));
      off = 5 + len;
      if (!p.adaptation.empty()) {
        const uint8_t* a = p.adaptation.data();
        p.discontinuity = a[0] & 0x80;
        p.randomAccess = a[0] & 0x40;
        if ((a[0] & 0x10) && p.adaptation.size() >= 7) {
          const int64_t base =
              int64_t(a[1]) << 25 | int64_t(a[2]) << 17 | int64_t(a[3]) << 9 | int64_t(a[4]) << 1 | a[5] >> 7;
          p.pcr = base * 300 + ((a[5] & 1) << 8 | a[6]);
        }
      }
    }
    if ((p.afc & 1) && off < 188) p.payload.assign(b + off, b + 188);
    if (p.pid == 0 || p.pid == 0x1000) {
      if (p.start && !p.payload.empty()) {
        const size_t ptr = p.payload[0];
        const uint8_t* sec = p.payload.data() + 1 + ptr;
        const size_t len = 3 + (size_t(sec[1] & 0x0F) << 8 | sec[2]);
        s.sections.emplace_back(sec, sec + len);
        s.shape += p.pid == 0 ? 'A' : 'M';
      }
    } else {
      if (p.start) {
        flush(p.pid);
        open[p.pid] = {s.pes.size(), p.payload};
        s.pes.emplace_back();
        s.shape += p.pid == 256 ? 'V' : 'S';
      } else if (open.count(p.pid)) {
        auto& buf = open[p.pid].second;
        buf.insert(buf.end(), p.payload.begin(), p.payload.end());
      }
    }
    s.packets.push_back(std::move(p));
  }
  std::vector<uint16_t> pids;
  for (auto& [pid, _] : open) pids.push_back(pid);
  for (uint16_t pid : pids) flush(pid);
  return s;
}

// Whether an access unit holds an IDR slice (NAL type 5).
inline bool holdsIdr(std::span<const uint8_t> es) {
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// What a strict player demands of segments it plays one after another as one stream: each segment opens
// with the PAT and the PMT and its first video is a key frame; random access is flagged exactly on IDR
// units; every PES on the PCR PID starts with a PCR; PCRs sit only on the PCR PID, rise, and come at least
// every 100 ms; no PES arrives after its PTS or more than 1 s before it; and each PID's counters run on
// across segment boundaries (repeated, not advanced, by a packet without payload). The faults found, at
// most 20, or none.
inline std::vector<std::string> strictCheck(const std::vector<std::vector<uint8_t>>& segments) {
  constexpr int64_t kMaxPcrGap = 27000000 / 10;  // 100 ms at 27 MHz
  constexpr int64_t kMaxLead = 27000000;
  std::vector<std::string> faults;
  auto fault = [&](size_t seg, size_t pkt, const std::string& what) {
    if (faults.size() < 20)
      faults.push_back("seg " + std::to_string(seg) + " packet " + std::to_string(pkt) + ": " + what);
  };
  std::map<uint16_t, int> lastCC;  // of the last packet with payload, per PID
  int64_t lastPcr = -1;
  for (size_t n = 0; n < segments.size(); ++n) {
    const Stream s = read(segments[n]);
    if (!s.error.empty()) {
      fault(n, 0, s.error);
      continue;
    }
    if (s.packets.size() < 2 || s.packets[0].pid != 0 || !s.packets[0].start || s.packets[1].pid != 0x1000 ||
        !s.packets[1].start) {
      fault(n, 0, "does not open with the PAT and the PMT");
    }
    int pcrPid = -1;
    for (const auto& sec : s.sections) {
      if (sec.size() > 9 && sec[0] == 0x02) {
        pcrPid = (sec[8] & 0x1F) << 8 | sec[9];
        break;
      }
    }
    size_t pesAt = 0;
    bool sawVideo = false;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      const Packet& p = s.packets[i];
      const bool payload = p.afc & 1;
      if (lastCC.count(p.pid)) {
        const int want = payload ? (lastCC[p.pid] + 1) % 16 : lastCC[p.pid];
        if (p.cc != want) {
          fault(n, i,
                "PID " + std::to_string(p.pid) + " counter " + std::to_string(p.cc) + " instead of " +
                    std::to_string(want));
        }
      }
      if (payload) lastCC[p.pid] = p.cc;
      if (p.discontinuity) fault(n, i, "discontinuity indicator");
      if (p.pcr >= 0) {
        if (p.pid != pcrPid) fault(n, i, "PCR on PID " + std::to_string(p.pid) + ", not the PCR PID");
        if (lastPcr >= 0 && p.pcr <= lastPcr) fault(n, i, "PCR does not rise");
        if (lastPcr >= 0 && p.pcr - lastPcr > kMaxPcrGap) {
          fault(n, i, "PCR " + std::to_string((p.pcr - lastPcr) / 27000) + " ms after the last");
        }
        lastPcr = p.pcr;
      }
      if (p.pid == 0 || p.pid == 0x1000 || !p.start) {
        if (p.randomAccess) fault(n, i, "random access inside a PES");
        continue;
      }
      const Pes& pes = s.pes[pesAt++];
      if (p.pid == pcrPid && p.pcr < 0) fault(n, i, "PES on the PCR PID without a PCR");
      if (lastPcr >= 0 && pes.pts >= 0) {
        if (lastPcr > pes.pts * 300) fault(n, i, "PES arrives after its PTS");
        if (pes.pts * 300 - lastPcr > kMaxLead) fault(n, i, "PES arrives more than 1 s before its PTS");
      }
      if (pes.streamId != 0xE0) {
        if (p.randomAccess) fault(n, i, "random access on audio");
        continue;
      }
      const bool idr = holdsIdr(pes.payload);
      if (p.randomAccess != idr) fault(n, i, idr ? "IDR without random access" : "random access without IDR");
      if (!sawVideo && !idr) fault(n, i, "first video of the segment is not a key frame");
      sawVideo = true;
    }
  }
  return faults;
}

}  // namespace tsread
