// The segment bytes against the transport-stream rules: intact PSI, the table cadence, the clock references
// and random-access flags, PTS-only PES headers and the payloads unchanged; and the segments of a session
// read back to back by a strict reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hls/packager.h"
#include "ts_reader.h"

namespace {

using sidecar::hls::Packager;

// An access unit of exactly n bytes that holds an IDR slice or a plain slice, with a recognisable body.
std::vector<uint8_t> accessUnit(size_t n, bool idr, uint8_t tag) {
  std::vector<uint8_t> au(n, tag);
  const uint8_t head[] = {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41)};
  std::copy(head, head + 5, au.begin());
  return au;
}

// PES sizes whose last packet carries 183, 182, 184, 1 and 100 bytes of payload: stuffing of zero, one
// (the length byte alone) and two bytes, none at all, and plenty.
size_t videoSize(int i) {
  static const size_t last[] = {183, 182, 184, 1, 100};
  return 184 * size_t(1 + i % 7) + last[i % 5] - 14 - 6;  // less the PES header and the delimiter
}

struct Fed {
  Packager p;
  std::vector<std::vector<uint8_t>> video;
};

// Key frames every second at 30 fps for five seconds: segments cut at 2 s and 4 s.
void feed(Fed& f) {
  for (int i = 0; i < 150; ++i) {
    f.video.push_back(accessUnit(videoSize(i), i % 30 == 0, uint8_t(i)));
    f.p.writeVideo(f.video.back(), uint64_t(i) * 1000000 / 30, i % 30 == 0);
  }
}

TEST(TsFormat, SegmentsObeyTheTransportStreamRules) {
  Fed f;
  feed(f);
  const auto seg0 = f.p.segment("seg0.ts");
  const auto seg1 = f.p.segment("seg1.ts");
  ASSERT_TRUE(seg0 && seg1);
  size_t videoSeen = 0;
  for (const auto* seg : {&*seg0, &*seg1}) {
    SCOPED_TRACE(seg->name);
    const tsread::Stream s = tsread::read(seg->data->bytes());
    ASSERT_EQ(s.error, "");

    // PSI: every section intact, and the tables name one program on 0x1000 with the two streams.
    ASSERT_FALSE(s.sections.empty());
    for (const auto& sec : s.sections) EXPECT_EQ(tsread::crc(sec), 0u);
    const std::vector<uint8_t> patBody = {0x00, 0x01, 0xF0, 0x00};  // program 1 -> PID 0x1000
    EXPECT_TRUE(std::equal(patBody.begin(), patBody.end(), s.sections[0].begin() + 8));
    const auto& pmt = s.sections[1];
    EXPECT_EQ(pmt[0], 0x02);
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 256);  // the PCR PID
    const std::vector<uint8_t> streams = {0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00};
    EXPECT_TRUE(std::equal(streams.begin(), streams.end(), pmt.begin() + 12));

    // Tables twice at the start, then again before every 40th PES packet, and nowhere else.
    std::string pesOnly;
    for (char c : s.shape)
      if (c == 'V' || c == 'S') pesOnly += c;
    std::string expected = "AM";
    for (size_t i = 0; i < pesOnly.size(); ++i) {
      if (i % 40 == 0) expected += "AM";
      expected += pesOnly[i];
    }
    EXPECT_EQ(s.shape, expected);

    // Adaptation fields: a PCR (with random access on a key frame) opening each video PES or alone in a
    // packet without payload; otherwise only stuffing that pads a PES's last packet, with no flags.
    for (size_t i = 0; i < s.packets.size(); ++i) {
      const auto& p = s.packets[i];
      if (!p.hasAdaptation) continue;
      EXPECT_TRUE(p.pid == 256 || p.pid == 257);
      EXPECT_FALSE(p.discontinuity);
      const bool pcrOnly = !(p.afc & 1);
      if (p.pcr >= 0) {
        EXPECT_EQ(p.pid, 256) << "packet " << i;
        EXPECT_TRUE(p.start || pcrOnly) << "PCR inside a PES at packet " << i;
        const size_t flagsAndPcr = 7;
        ASSERT_GE(p.adaptation.size(), flagsAndPcr);
        EXPECT_TRUE(
            std::all_of(p.adaptation.begin() + flagsAndPcr, p.adaptation.end(), [](uint8_t b) { return b == 0xFF; }));
        if (p.start || pcrOnly) continue;
      }
      EXPECT_FALSE(pcrOnly) << "packet " << i << " with neither payload nor PCR";
      if (!p.adaptation.empty()) {
        EXPECT_EQ(p.adaptation[0], 0x00) << "packet " << i;
        EXPECT_TRUE(std::all_of(p.adaptation.begin() + 1, p.adaptation.end(), [](uint8_t b) { return b == 0xFF; }));
      }
      bool lastOfPes = true;
      for (size_t j = i + 1; j < s.packets.size(); ++j) {
        if (s.packets[j].pid == p.pid && (s.packets[j].afc & 1)) {
          lastOfPes = s.packets[j].start;
          break;
        }
      }
      EXPECT_TRUE(lastOfPes) << "stuffing inside a PES at packet " << i;
    }

    // One PES per access unit and per AAC frame: PTS only, aligned, the delimiter before the unit unchanged.
    for (const auto& pes : s.pes) {
      EXPECT_EQ(pes.flags1, 0x84);
      EXPECT_EQ(pes.flags2, 0x80);
      ASSERT_GE(pes.pts, 0);
      if (pes.pid == 256) {
        EXPECT_EQ(pes.streamId, 0xE0);
        const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
        ASSERT_GE(pes.payload.size(), 6u);
        EXPECT_TRUE(std::equal(aud.begin(), aud.end(), pes.payload.begin()));
        const std::vector<uint8_t> body(pes.payload.begin() + 6, pes.payload.end());
        ASSERT_LT(videoSeen, f.video.size());
        EXPECT_EQ(body, f.video[videoSeen]) << "access unit " << videoSeen;
        EXPECT_EQ(pes.pts, int64_t(uint64_t(videoSeen) * 1000000 / 30 * 9 / 100));
        ++videoSeen;
      } else {
        EXPECT_EQ(pes.streamId, 0xC0);
        EXPECT_EQ(pes.declaredLength, pes.payload.size() + 8);
      }
    }
  }
  EXPECT_EQ(videoSeen, 120u);  // seg0 and seg1 hold frames 0 to 119; the rest is the open segment
}

TEST(TsFormat, AudioFollowsTheVideoClockFromTheFirstKeyFrame) {
  struct Case {
    const char* name;
    int aacBefore;        // distinct ADTS frames pushed before any video
    size_t firstPayload;  // index of the first frame written, or SIZE_MAX for the silent filler
  };
  const Case cases[] = {
      {"no AAC: silence", 0, SIZE_MAX}, {"a few frames", 3, 0}, {"100 frames: oldest 20 dropped", 100, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packager p;
    std::vector<std::vector<uint8_t>> aac;
    for (int i = 0; i < c.aacBefore; ++i) {
      aac.push_back({0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x1F, 0xFC, uint8_t(i), uint8_t(i >> 8)});
      p.pushAAC(aac.back());
    }
    p.pushAAC({});  // ignored
    // Units before the first key frame vanish; the key frame at 1 s starts the video and audio timelines.
    p.writeVideo(accessUnit(40, false, 1), 500000, false);
    for (int i = 0; i < 75; ++i)
      p.writeVideo(accessUnit(40, i % 25 == 0, 2), 1000000 + uint64_t(i) * 40000, i % 25 == 0);
    const auto seg = p.segment("seg0.ts");
    ASSERT_TRUE(seg);
    const auto s = tsread::read(seg->data->bytes());
    ASSERT_EQ(s.error, "");
    std::vector<const tsread::Pes*> audio, video;
    for (const auto& pes : s.pes) (pes.pid == 257 ? audio : video).push_back(&pes);
    ASSERT_EQ(video.size(), 50u);
    EXPECT_EQ(video.front()->pts, 90000);
    // 2 s of video from 90000 to 266400: an AAC frame at every 1920 ticks up to the last video time.
    ASSERT_EQ(audio.size(), size_t((266400 - 90000) / 1920 + 1));
    for (size_t i = 0; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i]->pts, 90000 + int64_t(i) * 1920);
      const size_t src = c.firstPayload == SIZE_MAX ? SIZE_MAX : c.firstPayload + i;
      if (src < aac.size()) {
        EXPECT_EQ(audio[i]->payload, aac[src]) << "audio " << i;
      } else {
        EXPECT_EQ(audio[i]->payload,
                  std::vector<uint8_t>(std::begin(sidecar::hls::kSilentAAC), std::end(sidecar::hls::kSilentAAC)))
            << "audio " << i;
      }
    }
  }
}

// Every finished segment so far, in order, as a player fetches them one after another.
void collect(Packager& p, int& next, std::vector<std::vector<uint8_t>>& out) {
  while (const auto seg = p.segment("seg" + std::to_string(next) + ".ts")) {
    out.push_back(seg->data->bytes());
    ++next;
  }
}

struct Cadence {
  const char* name;
  uint64_t fromUS;
  int frames;
  // The time of frame i, whether it is a key frame, and its size.
  uint64_t (*at)(int i);
  bool (*key)(int i);
  size_t (*size)(int i, bool key);
};

// The cadences the fallback's encoder produces: a moving screen at 30 fps with key frames every second;
// a still screen, where only the keep-alive's repeats come, every 0.4 s, a key frame every 1.2 s and big
// ones (PES beyond 64 KiB, so of unbounded length); and a stall of 3 s in which only audio advances.
const Cadence kCadences[] = {
    {"30 fps", 0, 300, [](int i) { return uint64_t(i) * 1000000 / 30; }, [](int i) { return i % 30 == 0; },
     [](int i, bool) { return videoSize(i); }},
    {"still screen", 7000000, 40, [](int i) { return uint64_t(i) * 400000; }, [](int i) { return i % 3 == 0; },
     [](int i, bool key) { return key ? size_t(100000 + i) : size_t(300); }},
    {"3 s stall", 123456, 240, [](int i) { return uint64_t(i) * 1000000 / 30 + (i >= 100 ? 3000000 : 0); },
     [](int i) { return i % 30 == 0 || i == 100; }, [](int i, bool) { return videoSize(i); }},
};

std::vector<std::vector<uint8_t>> segmentsOf(const Cadence& c) {
  Packager p;
  std::vector<std::vector<uint8_t>> segs;
  int next = 0;
  for (int i = 0; i < c.frames; ++i) {
    const bool key = c.key(i);
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x1F, 0xFC, uint8_t(i), uint8_t(i >> 8)};
    p.pushAAC(adts);
    p.writeVideo(accessUnit(c.size(i, key), key, uint8_t(i)), c.fromUS + c.at(i), key);
    collect(p, next, segs);
  }
  return segs;
}

// The segments of a session read as one stream by a strict player: clock references, random access and
// counters that run on across the cuts.
TEST(TsFormat, SegmentsPlayAsOneStreamToAStrictReader) {
  for (const auto& c : kCadences) {
    SCOPED_TRACE(c.name);
    const auto segs = segmentsOf(c);
    ASSERT_GE(segs.size(), 3u);
    const auto faults = tsread::strictCheck(segs);
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
  }
}

// The check itself finds each fault it is there for, once the muxer's output is made to show it.
TEST(TsFormat, StrictReaderFindsEachFault) {
  const auto good = segmentsOf(kCadences[0]);
  ASSERT_TRUE(tsread::strictCheck(good).empty());
  // The first packet of PID 256 in seg1: the key frame's PES start, whose adaptation field has the flags.
  auto firstVideo = [](std::vector<uint8_t>& seg) -> uint8_t* {
    for (size_t at = 0; at < seg.size(); at += 188) {
      if (((seg[at + 1] & 0x1F) << 8 | seg[at + 2]) == 256) return &seg[at];
    }
    return nullptr;
  };
  const struct {
    const char* name;
    void (*spoil)(std::vector<uint8_t>& seg, uint8_t* video);
    const char* fault;
  } cases[] = {
      {"counter jumping",
       [](std::vector<uint8_t>&, uint8_t* v) { v[3] = uint8_t((v[3] & 0xF0) | ((v[3] + 7) & 0x0F)); },
       "PID 256 counter"},
      {"random access cleared", [](std::vector<uint8_t>&, uint8_t* v) { v[5] &= uint8_t(~0x40); },
       "IDR without random access"},
      {"PCR left out", [](std::vector<uint8_t>&, uint8_t* v) { v[5] &= uint8_t(~0x10); }, "without a PCR"},
      {"PCR running back", [](std::vector<uint8_t>&, uint8_t* v) { std::fill(v + 6, v + 12, 0); }, "PCR does not rise"},
      {"tables missing", [](std::vector<uint8_t>& seg, uint8_t*) { seg.erase(seg.begin(), seg.begin() + 4 * 188); },
       "does not open with the PAT and the PMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = good;
    uint8_t* v = firstVideo(segs[1]);
    ASSERT_TRUE(v);
    ASSERT_EQ(v[5] & 0x50, 0x50);  // random access and PCR
    c.spoil(segs[1], v);
    const auto faults = tsread::strictCheck(segs);
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_NE(all.find(c.fault), std::string::npos) << all;
  }
}

TEST(TsFormat, MicrosecondsOnTheNinetyKilohertzClock) {
  const struct {
    uint64_t us;
    int64_t ticks;
  } cases[] = {{0, 0}, {11, 0}, {12, 1}, {1000000, 90000}, {uint64_t(1) << 62, 415051741658464911}};
  for (const auto& c : cases) EXPECT_EQ(sidecar::hls::toPts90(c.us), c.ticks) << c.us;
}

}  // namespace
