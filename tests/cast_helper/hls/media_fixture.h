#pragma once
// Media made at test time with Debian's ffmpeg: H.264 from libx264 with key frames every 2 s and every 3 s
// (no B-frames, parameter sets before each key frame) and AAC of a tone the test writes itself, cut into
// the access units and ADTS frames the host sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_route.h"

namespace hlsfixture {

namespace fs = std::filesystem;

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Annex-B byte stream into access units: a unit begins at an AUD, SPS, PPS or SEI that follows a slice,
// or at a slice whose first_mb_in_slice is 0 (leading bit set) after another slice.
inline std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;  // positions of start codes (3- or 4-byte)
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  size_t unitStart = 0;
  bool sawSlice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t s = starts[k];
    const size_t hdr = es[s + 2] == 1 ? s + 3 : s + 4;
    const int type = es[hdr] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool boundary = sawSlice && ((type >= 6 && type <= 9) || (slice && (es[hdr + 1] & 0x80)));
    if (boundary) {
      units.emplace_back(es.begin() + long(unitStart), es.begin() + long(s));
      unitStart = s;
      sawSlice = false;
    }
    if (slice) sawSlice = true;
  }
  units.emplace_back(es.begin() + long(unitStart), es.end());
  return units;
}

inline std::vector<std::vector<uint8_t>> adtsFrames(const std::vector<uint8_t>& aac) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 7 <= aac.size();) {
    if (aac[at] != 0xFF || (aac[at + 1] & 0xF0) != 0xF0) break;
    const size_t len = size_t(aac[at + 3] & 3) << 11 | size_t(aac[at + 4]) << 3 | aac[at + 5] >> 5;
    if (len < 7 || at + len > aac.size()) break;
    frames.emplace_back(aac.begin() + long(at), aac.begin() + long(at + len));
    at += len;
  }
  return frames;
}

// Writes tone.aac and gopN.h264 for each key-frame spacing into a new directory; fails the test when ffmpeg
// does. The picture size and x264's quality options are the caller's to choose.
inline void make(fs::path& dir, const std::string& size = "320x180", const std::string& quality = "",
                 const std::vector<int>& gops = {2, 3}) {
  char tmpl[] = "/tmp/quillora-hls-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  dir = tmpl;
  // The test's own tone: 440 Hz, 48 kHz stereo, 15 s, encoded to ADTS by ffmpeg's AAC encoder.
  {
    std::ofstream pcm(dir / "tone.s16", std::ios::binary);
    for (int i = 0; i < 48000 * 15; ++i) {
      const int16_t v = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
      for (int ch = 0; ch < 2; ++ch) pcm.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  const std::string q = " -hide_banner -loglevel error -y ";
  ASSERT_EQ(std::system(("ffmpeg" + q + "-f s16le -ar 48000 -ac 2 -i " + (dir / "tone.s16").string() +
                         " -c:a aac -b:a 128k -f adts " + (dir / "tone.aac").string())
                            .c_str()),
            0);
  for (int gop : gops) {
    // No B-frames (PTS is all the segments carry) and parameter sets before every key frame.
    const std::string cmd = "ffmpeg" + q + "-f lavfi -i testsrc2=size=" + size +
                            ":rate=30 -t 14 -pix_fmt yuv420p "
                            "-c:v libx264 -preset veryfast " +
                            quality + " -bf 0 -threads 1 -g " + std::to_string(30 * gop) + " -keyint_min " +
                            std::to_string(30 * gop) +
                            " -sc_threshold 0 -x264-params repeat-headers=1 "
                            "-f h264 " +
                            (dir / ("gop" + std::to_string(gop) + ".h264")).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

// Feeds the fixture at 30 fps with the AAC frames interleaved at their own pace, as the host sends them.
inline void feed(sidecar::MediaSink& sink, const fs::path& dir, int gop) {
  const auto units = accessUnits(readAll(dir / ("gop" + std::to_string(gop) + ".h264")));
  const auto aac = adtsFrames(readAll(dir / "tone.aac"));
  ASSERT_GT(units.size(), 400u);
  ASSERT_GT(aac.size(), 600u);
  size_t a = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint64_t t = uint64_t(i) * 1000000 / 30;
    while (a < aac.size() && a * 1024 * 1000000 / 48000 <= t) sink.aac(aac[a++]);
    sink.video(units[i], t, sidecar::holdsIdrSlice(units[i]));
  }
}

}  // namespace hlsfixture
