// The live window and its HTTP face: segment cuts, the sliding five, the playlist text, and what the
// server answers to each request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hls/packager.h"
#include "hls/segment_server.h"
#include "http_from.h"

namespace {

using sidecar::hls::Packager;

std::vector<uint8_t> unit(bool idr) { return {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41), 0x88, 0x84}; }

// 25 fps from time 0 with a key frame every keyEvery seconds, for the given number of frames.
void feed(Packager& p, int frames, int keyEvery, int from = 0) {
  for (int i = from; i < from + frames; ++i) {
    const bool key = i % (25 * keyEvery) == 0;
    p.writeVideo(unit(key), uint64_t(i) * 40000, key);
  }
}

TEST(HlsWindow, PlaylistFollowsTheCutsAndSlides) {
  Packager p;
  EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n");
  EXPECT_FALSE(p.ready());

  // Key frames every second: a segment ends only at the key frame 2 s after its start.
  feed(p, 25 * 4, 1);  // key frames at 0..3 s: one finished segment, the open one not listed
  EXPECT_EQ(p.playlist(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\nseg0.ts\n");
  EXPECT_FALSE(p.ready());
  EXPECT_FALSE(p.segment("seg1.ts"));
  feed(p, 25 * 2, 1, 25 * 4);  // the key frame at 4 s finishes seg1
  EXPECT_TRUE(p.ready());

  // The sixth finished segment pushes seg0 out of the window and the media sequence moves to 1.
  feed(p, 25 * 6 + 1, 1, 25 * 6);  // to the key frame at 12 s: segments end at 2, 4, ..., 12 s
  const std::string pl = p.playlist();
  EXPECT_EQ(pl.find("seg0.ts"), std::string::npos);
  EXPECT_NE(pl.find("#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.000,\nseg1.ts\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("seg5.ts\n"), std::string::npos);
  EXPECT_EQ(pl.find("seg6.ts"), std::string::npos);
  EXPECT_FALSE(p.segment("seg0.ts"));
  EXPECT_TRUE(p.segment("seg5.ts"));
}

TEST(HlsWindow, SegmentLengthFollowsTheKeyFrameSpacing) {
  const struct {
    int keyEvery;
    const char* extinf;
    const char* target;
    size_t segments;  // finished by 12 s
  } cases[] = {{1, "#EXTINF:2.000,", "#EXT-X-TARGETDURATION:3\n", 5},
               {2, "#EXTINF:2.000,", "#EXT-X-TARGETDURATION:3\n", 5},
               {3, "#EXTINF:3.000,", "#EXT-X-TARGETDURATION:3\n", 3},
               {4, "#EXTINF:4.000,", "#EXT-X-TARGETDURATION:4\n", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyEvery);
    Packager p;
    p.writeVideo(unit(false), 0, false);  // before the first key frame: dropped, starts nothing
    feed(p, 25 * 12, c.keyEvery, 1);      // to 12 s, which is a key frame for every spacing here
    const std::string pl = p.playlist();
    EXPECT_NE(pl.find(c.target), std::string::npos) << pl;
    size_t n = 0;
    for (size_t at = 0; (at = pl.find("#EXTINF:", at)) != std::string::npos; ++at, ++n)
      EXPECT_EQ(pl.compare(at, std::string(c.extinf).size(), c.extinf), 0) << pl;
    EXPECT_EQ(n, c.segments) << pl;
  }
}

// Key frames as an irregular stream puts them (the fallback's encoder: at least one a second, with repeats
// of a still screen every 0.4 s): segments of 2.0 to 2.8 s. The target is fixed by the first playlist that
// lists a segment and stays, and no segment's rounded length goes beyond it.
TEST(HlsWindow, TargetDurationIsFixedOnceAndCoversEveryIrregularSegment) {
  Packager p;
  // Key frames (ms), never more than 1 s apart; the segments last 2.0, 2.0, 2.4, 2.2, 2.4, 2.0, 2.0, 2.0 s.
  const std::vector<int> keys = {0,     1000,  2000,  2400,  2800,  3200,  3600,  4000,  4400,  4800,  5600,
                                 6400,  7200,  8000,  8600,  9000,  9600,  10000, 10400, 11000, 11600, 12400,
                                 13000, 13600, 14200, 14600, 15000, 16000, 17000, 17800, 18800};
  std::set<std::string> targets;  // of the playlists that list a segment
  size_t k = 0;
  for (int ms = 0; ms <= keys.back(); ms += 100) {
    const bool key = k < keys.size() && keys[k] == ms;
    k += key;
    p.writeVideo(unit(key), uint64_t(ms) * 1000, key);
    const std::string pl = p.playlist();
    const size_t at = pl.find("#EXT-X-TARGETDURATION:");
    if (pl.find("#EXTINF:") != std::string::npos) targets.insert(pl.substr(at, pl.find('\n', at) - at));
    for (size_t i = 0; (i = pl.find("#EXTINF:", i)) != std::string::npos; ++i) {
      const double d = std::stod(pl.substr(i + 8));
      EXPECT_GE(d, 2.0) << pl;
      EXPECT_LE(std::lround(d), 3) << pl;
    }
  }
  EXPECT_EQ(targets, std::set<std::string>{"#EXT-X-TARGETDURATION:3"});
  EXPECT_TRUE(p.segment("seg7.ts"));
}

// Key frames further apart than the target the first playlist fixed: the target is not raised, and the
// segment that goes beyond it is reported once, however many follow.
TEST(HlsWindow, SegmentsBeyondTheFixedTargetAreLoggedOnceAndTheTargetStays) {
  Packager p;
  feed(p, 25 * 4 + 1, 2);  // key frames at 0, 2, 4 s: seg0 and seg1 of 2 s
  ASSERT_NE(p.playlist().find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
  testing::internal::CaptureStderr();
  for (int key = 1; key <= 3; ++key) {  // key frames every 5 s from 4 s on
    for (int i = 1; i <= 25 * 5; ++i) {
      const bool isKey = i == 25 * 5;
      p.writeVideo(unit(isKey), uint64_t(100 + 125 * (key - 1) + i) * 40000, isKey);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string pl = p.playlist();
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXTINF:5.000,\nseg4.ts"), std::string::npos) << pl;
  const std::string note = "[hls] segment seg2.ts lasts 5.00s, beyond the target duration of 3s";
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find("beyond the target"), err.rfind("beyond the target")) << err;
}

class HlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    feed(packager, 25 * 13, 1);  // seg1..seg5 listed, seg0 gone
    std::string err;
    port = server.listen("127.0.0.1", err);
    ASSERT_GT(port, 0) << err;
    server.admit("127.0.0.1");
    const std::string pl = server.playlistPath();
    dir = pl.substr(0, pl.size() - std::string("live.m3u8").size());
  }
  Packager packager;
  sidecar::hls::SegmentServer server{packager};
  int port = 0;
  std::string dir;  // "/<token>/"
};

TEST_F(HlsServer, AnswersEveryMethodByPathAlone) {
  const std::string playlist = packager.playlist();
  const auto seg1 = packager.segment("seg1.ts");
  ASSERT_TRUE(seg1);
  const std::vector<uint8_t> seg1Bytes = seg1->data->bytes();
  const std::string seg1Body(seg1Bytes.begin(), seg1Bytes.end());
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"GET", "live.m3u8", 200, "application/vnd.apple.mpegurl", playlist},
      {"GET", "live.m3u8?x", 200, "application/vnd.apple.mpegurl", playlist},
      {"POST", "live.m3u8", 200, "application/vnd.apple.mpegurl", playlist},
      {"GET", "live.m3u8/", 404, nullptr, ""},
      {"GET", "seg1.ts", 200, "video/mp2t", seg1Body},
      {"DELETE", "seg1.ts?t=1", 200, "video/mp2t", seg1Body},
      {"GET", "seg0.ts", 404, nullptr, ""},  // slid out of the window
      {"GET", "seg6.ts", 404, nullptr, ""},  // still open: never served
      {"GET", "seg.ts", 404, nullptr, ""},
      {"GET", "", 404, nullptr, ""},
      {"OPTIONS", "index.html", 404, nullptr, ""},
      {"HEAD", "seg1.ts", 200, "video/mp2t", ""},
      // Outside this cast's folder nothing is found, however close to it.
      {"GET", "/live.m3u8", 404, nullptr, ""},
      {"GET", "/seg1.ts", 404, nullptr, ""},
      {"GET", "/../seg1.ts", 404, nullptr, ""},
      {"GET", "/ABCDEFGHIJKLMNOPQRSTUV/seg1.ts", 404, nullptr, ""},
  };
  httplib::Client cli("127.0.0.1", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target[0] == '/' ? std::string(c.target) : dir + c.target;
    const auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    if (c.status != 200) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->body, c.body);
    if (std::string(c.type) == "application/vnd.apple.mpegurl") {
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    }
  }
}

TEST_F(HlsServer, ListensOnlyOnTheAddressItWasGiven) {
  // Another loopback address of this machine: reachable if the server had bound every interface.
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2);
  EXPECT_FALSE(other.Get(server.playlistPath()));
  httplib::Client same("127.0.0.1", port);
  const auto res = same.Get(server.playlistPath());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HlsServer, AKeptAliveConnectionServesOneRequestAfterAnother) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  for (const char* name : {"live.m3u8", "seg1.ts", "seg9.ts", "seg2.ts", "live.m3u8"}) {
    SCOPED_TRACE(name);
    const auto res = cli.Get(dir + name);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, std::string(name) == "seg9.ts" ? 404 : 200);
  }
}

TEST_F(HlsServer, EveryCastDrawsItsOwnToken) {
  Packager other;
  sidecar::hls::SegmentServer second{other};
  std::string err;
  ASSERT_GT(second.listen("127.0.0.1", err), 0) << err;
  EXPECT_NE(second.playlistPath(), server.playlistPath());
  EXPECT_TRUE(std::regex_match(second.playlistPath(), std::regex("/[A-Za-z0-9_-]{22}/live\\.m3u8")));
}

// Only the admitted address is served: before admit() nobody, after it that one address alone.
TEST(HlsServerAdmission, OtherPeersAreClosedBeforeTheyAreRead) {
  Packager packager;
  feed(packager, 25 * 5, 1);
  sidecar::hls::SegmentServer server{packager};
  std::string err;
  const int port = server.listen("127.0.0.1", err);
  ASSERT_GT(port, 0) << err;
  const std::string path = server.playlistPath();
  EXPECT_EQ(httpfrom::fetch("127.0.0.1", port, path), "");
  server.admit("::ffff:127.0.0.2");  // as a dual-stack socket names an IPv4 peer
  const std::string res = httpfrom::fetch("127.0.0.2", port, path);
  EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
  for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(source);
    const int s = httpfrom::connectFrom(source, port);
    ASSERT_GE(s, 0);
    bool closed = false;
    EXPECT_EQ(httpfrom::readToEnd(s, closed, 1000), "");
    EXPECT_TRUE(closed);
    ::close(s);
  }
}

TEST(HlsRequestHead, ReadsWhatTheConnectionNeedsAndRefusesTheRest) {
  const struct {
    const char* head;
    bool ok;
    const char* path;
    bool close;
    bool chunked;
    size_t length;
  } cases[] = {
      {"GET /a/live.m3u8?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", true, "/a/live.m3u8", false, false, 0},
      {"GET /a HTTP/1.0\r\n\r\n", true, "/a", true, false, 0},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "/a", false, false, 0},
      {"GET /a HTTP/1.1\r\nconnection: foo, CLOSE\r\n\r\n", true, "/a", true, false, 0},
      {"POST /a HTTP/1.1\r\nContent-Length:  12 \r\n\r\n", true, "/a", false, false, 12},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, "/a", false, true, 0},
      {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "", false, false, 0},
      {"POST /a HTTP/1.1\r\nContent-Length: 9999999999999999\r\n\r\n", false, "", false, false, 0},
      {"GET http://h/a HTTP/1.1\r\n\r\n", false, "", false, false, 0},
      {"GET /a HTTP/2\r\n\r\n", false, "", false, false, 0},
      {"get /a HTTP/1.1\r\n\r\n", false, "", false, false, 0},
      {"GET  /a HTTP/1.1\r\n\r\n", false, "", false, false, 0},
      {"GET /a HTTP/1.1\r\nno colon\r\n\r\n", false, "", false, false, 0},
      {"\x16\x03\x01\x02\x00\x01\r\n\r\n", false, "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto r = sidecar::hls::parseRequestHead(c.head);
    ASSERT_EQ(bool(r), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->close, c.close);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->contentLength, c.length);
  }
}

}  // namespace
