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
#include "media_fixture.h"

namespace {

namespace fs = std::filesystem;
using hlsfixture::run;
using sidecar::hls::Packager;

class HlsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hlsfixture::make(dir); }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static fs::path dir;
};
fs::path HlsFixture::dir;

TEST_F(HlsFixture, ServedSegmentsDecodeAsH264AndAac) {
  for (const int gop : {2, 3}) {
    SCOPED_TRACE("key frames every " + std::to_string(gop) + " s");
    Packager p;
    hlsfixture::feed(p, dir, gop);
    sidecar::hls::SegmentServer server(p);
    std::string err;
    const int port = server.listen("127.0.0.1", err);
    ASSERT_GT(port, 0) << err;
    server.admit("127.0.0.1");
    const std::string folder = server.playlistPath().substr(0, server.playlistPath().rfind('/') + 1);
    httplib::Client cli("127.0.0.1", port);
    const auto pl = cli.Get(server.playlistPath());
    ASSERT_TRUE(pl);
    ASSERT_EQ(pl->status, 200);
    EXPECT_NE(pl->body.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << pl->body;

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
      const auto gone = cli.Get(folder + "seg0.ts");
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->status, 404);
    }

    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const auto res = cli.Get(folder + name);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      const fs::path file = dir / name;
      std::ofstream(file, std::ios::binary) << res->body;
      const auto probe = nlohmann::json::parse(
          run("ffprobe -v error -count_frames -show_entries stream=index,codec_name,codec_type,nb_read_frames:"
              "packet=stream_index,pts,size -of json " +
              file.string()),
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
    const std::string streams =
        run("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "
            "http://127.0.0.1:" +
            std::to_string(port) + server.playlistPath());
    EXPECT_NE(streams.find("h264\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac\n"), std::string::npos) << streams;
  }
}

}  // namespace
