// Real H.264 from libx264 and real AAC of a tone this test makes, packaged and served, then read back by
// ffprobe as a Cast receiver would: both streams decode, audio sits 1920 ticks apart, and segments last as
// long as the key-frame spacing allows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hls/packager.h"
#include "hls/segment_server.h"

namespace {

namespace fs = std::filesystem;
using sidecar::hls::Packager;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Annex-B byte stream into access units: a unit begins at an AUD, SPS, PPS or SEI that follows a slice,
// or at a slice whose first_mb_in_slice is 0 (leading bit set) after another slice.
std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& es) {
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

std::vector<std::vector<uint8_t>> adtsFrames(const std::vector<uint8_t>& aac) {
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

class HlsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
                           " -c:a aac -b:a 128k -f adts " + (dir / "tone.aac").string()).c_str()), 0);
    for (int gop : {2, 3}) {
      // No B-frames (PTS is all the segments carry) and parameter sets before every key frame.
      const std::string cmd = "ffmpeg" + q + "-f lavfi -i testsrc2=size=320x180:rate=30 -t 14 -pix_fmt yuv420p "
                              "-c:v libx264 -preset veryfast -bf 0 -threads 1 -g " + std::to_string(30 * gop) +
                              " -keyint_min " + std::to_string(30 * gop) + " -sc_threshold 0 -x264-params repeat-headers=1 "
                              "-f h264 " + (dir / ("gop" + std::to_string(gop) + ".h264")).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // Packages the fixture at 30 fps with the AAC frames interleaved at their own pace, as the host sends.
  static void package(Packager& p, int gop) {
    const auto units = accessUnits(readAll(dir / ("gop" + std::to_string(gop) + ".h264")));
    const auto aac = adtsFrames(readAll(dir / "tone.aac"));
    ASSERT_GT(units.size(), 400u);
    ASSERT_GT(aac.size(), 600u);
    size_t a = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const uint64_t t = uint64_t(i) * 1000000 / 30;
      while (a < aac.size() && a * 1024 * 1000000 / 48000 <= t) p.pushAAC(aac[a++]);
      p.writeVideo(units[i], t, sidecar::holdsIdrSlice(units[i]));
    }
  }

  static fs::path dir;
};
fs::path HlsFixture::dir;

TEST_F(HlsFixture, ServedSegmentsDecodeAsH264AndAac) {
  for (const int gop : {2, 3}) {
    SCOPED_TRACE("key frames every " + std::to_string(gop) + " s");
    Packager p;
    package(p, gop);
    sidecar::hls::SegmentServer server(p);
    std::string err;
    const int port = server.listen("127.0.0.1", err);
    ASSERT_GT(port, 0) << err;
    httplib::Client cli("127.0.0.1", port);
    const auto pl = cli.Get("/live.m3u8");
    ASSERT_TRUE(pl);
    ASSERT_EQ(pl->status, 200);
    EXPECT_NE(pl->body.find("#EXT-X-TARGETDURATION:" + std::to_string(gop) + "\n"), std::string::npos) << pl->body;

    std::vector<std::string> names;
    for (size_t at = 0; (at = pl->body.find("seg", at)) != std::string::npos;) {
      const size_t end = pl->body.find('\n', at);
      names.push_back(pl->body.substr(at, end - at));
      at = end;
    }
    // 14 s of video, cut at every key frame after the first; the segment from the last one stays open.
    ASSERT_EQ(names.size(), gop == 2 ? 5u : 4u) << pl->body;
    if (gop == 2) {
      // Six segments finished: seg0 has slid out.
      EXPECT_EQ(names.front(), "seg1.ts");
      EXPECT_NE(pl->body.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos);
      const auto gone = cli.Get("/seg0.ts");
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->status, 404);
    }

    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const auto res = cli.Get("/" + name);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      const fs::path file = dir / name;
      std::ofstream(file, std::ios::binary) << res->body;
      const auto probe = nlohmann::json::parse(
          run("ffprobe -v error -count_frames -show_entries stream=index,codec_name,codec_type,nb_read_frames:"
              "packet=stream_index,pts,size -of json " + file.string()),
          nullptr, false);
      ASSERT_TRUE(probe.is_object());
      std::map<std::string, int> indexOf;
      std::map<std::string, int> decoded;
      for (const auto& st : probe["streams"]) {
        indexOf[st["codec_name"].get<std::string>()] = st["index"].get<int>();
        decoded[st["codec_name"].get<std::string>()] = std::stoi(st.value("nb_read_frames", "0"));
      }
      ASSERT_TRUE(indexOf.count("h264") && indexOf.count("aac")) << probe.dump();
      std::vector<int64_t> vpts, apts;
      size_t toneFrames = 0;
      for (const auto& pk : probe["packets"]) {
        const int64_t pts = pk["pts"].get<int64_t>();
        if (pk["stream_index"].get<int>() == indexOf["h264"]) {
          vpts.push_back(pts);
        } else {
          apts.push_back(pts);
          if (std::stoi(pk["size"].get<std::string>()) > 13) ++toneFrames;  // the silent filler is 13 bytes
        }
      }
      // Every packet decodes.
      EXPECT_EQ(decoded["h264"], int(vpts.size()));
      EXPECT_EQ(decoded["aac"], int(apts.size()));
      ASSERT_GE(apts.size(), 2u);
      for (size_t i = 1; i < apts.size(); ++i) ASSERT_EQ(apts[i] - apts[i - 1], 1920) << "audio packet " << i;
      EXPECT_GT(toneFrames, apts.size() * 9 / 10);
      std::sort(vpts.begin(), vpts.end());
      // From the first frame to the start of the next segment's key frame.
      const double seconds = double(vpts.back() - vpts.front() + 3000) / 90000.0;
      EXPECT_NEAR(seconds, gop, 0.02);
      EXPECT_EQ(vpts.size(), size_t(30 * gop));
    }

    // An HLS client given only the playlist address finds both streams through it.
    const std::string streams = run("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "
                                    "http://127.0.0.1:" + std::to_string(port) + "/live.m3u8");
    EXPECT_NE(streams.find("h264\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac\n"), std::string::npos) << streams;
  }
}

}  // namespace
