// The sidecar's formats without a process: control-line decoding and splitting, event lines, frame
// reading and routing.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "events.h"
#include "media_frame.h"
#include "media_route.h"
#include "options.h"

using namespace sidecar;

// Each row is one control line and the message it should give. Every row goes through
// parseControl, and a row that should parse brings its own check of the fields it cares about.
TEST(ControlLine, DecodesEachKeyAndRefusesWrongTypes) {
  struct Row {
    std::string line;
    bool ok;
    // Called only for a line that parsed. Refused rows hold nullptr here, and calling an empty
    // std::function would throw.
    std::function<bool(const CtrlMsg&)> check;
  };
  // A null value counts as an absent one, so "fps":null leaves 0. Whole numbers pass for level (1
  // reads as 1.0), but fps takes no fraction, and 18446744073709551615, which is 2^64-1, must be
  // refused rather than wrap to a small or negative number. The answer row shows that data is
  // written out again with its keys sorted, so sdp comes before type whatever order came in.
  const std::vector<Row> rows = {
      {R"({"t":"start","token":"tk","fps":30,"legacy":true,"lanIP":"10.0.0.2","audio":true,"computer":"desk",)"
       R"("castHost":"10.0.0.9","castPort":8010,"appID":"ABCD1234","hls":true})",
       true,
       [](const CtrlMsg& m) {
         // The last term tells an absent data key (empty string) from an explicit null, which a
         // later row expects as the text "null".
         return m.t == "start" && m.token == "tk" && m.fps == 30 && m.legacy && m.lanIP == "10.0.0.2" && m.audio &&
                m.computer == "desk" && m.castHost == "10.0.0.9" && m.castPort == 8010 && m.appID == "ABCD1234" &&
                m.hls && m.data.empty();
       }},
      {R"({"t":"volume","level":0.25})", true, [](const CtrlMsg& m) { return m.level == 0.25; }},
      {R"({"t":"volume","level":1})", true, [](const CtrlMsg& m) { return m.level == 1.0; }},
      {R"({"t":"answer","data":{"type":"answer","sdp":"v=0"}})", true,
       [](const CtrlMsg& m) { return m.data == R"({"sdp":"v=0","type":"answer"})"; }},
      {R"({"t":"ice","data":null})", true, [](const CtrlMsg& m) { return m.data == "null"; }},
      {R"({"t":"start","fps":null,"token":null})", true,
       [](const CtrlMsg& m) { return m.fps == 0 && m.token.empty(); }},
      {R"({"t":"x","unknown":[1,2]})", true, [](const CtrlMsg& m) { return m.t == "x"; }},
      {R"({})", true, [](const CtrlMsg& m) { return m.t.empty(); }},
      {R"({"t":"start","fps":"30"})", false, nullptr},
      {R"({"t":"start","fps":30.5})", false, nullptr},
      {R"({"t":"start","fps":18446744073709551615})", false, nullptr},
      {R"({"t":"start","legacy":1})", false, nullptr},
      {R"({"t":5})", false, nullptr},
      {R"({"t":"volume","level":"loud"})", false, nullptr},
      {R"(["t","stop"])", false, nullptr},
      {R"("stop")", false, nullptr},
      {R"({"t":"stop"} x)", false, nullptr},
      {"garbage", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string err;
    const auto m = parseControl(r.line, err);
    // ASSERT leaves the whole test on a mismatch, which keeps a refused row that wrongly parsed
    // from reaching its null check below.
    ASSERT_EQ(m.has_value(), r.ok) << err;
    if (m) {
      EXPECT_TRUE(r.check(*m));
    }
    if (!m) {
      EXPECT_FALSE(err.empty());
      // The JSON library begins its exception texts with this tag, so a message passed through
      // unchanged would fail here.
      EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
    }
  }
}

TEST(ControlLine, SplitsAtLineFeedsWithinTheFourMebibyteLimit) {
  // The limit counts the line feed: max-1 bytes and their feed fit, max bytes and a feed don't.
  // Once max bytes are held without a feed the line can no longer fit, so it is refused without
  // waiting for the end.
  const size_t max = LineSplitter::kMaxLine;
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    // Without finish() an unterminated tail is not handed out. In "a\nlast" the feed yields "a",
    // and only finish() yields "last".
    bool atEnd;  // input ends after the chunks
    std::vector<std::string> want;
    // False when at least one feed() of the row reported a line that was too long.
    bool fits;
  };
  const std::vector<Row> rows = {
      {"crlf and lf", {"a\r\nb\n"}, false, {"a", "b"}, true},
      {"line across chunks", {"{\"t\":", "\"stop\"}\n"}, false, {"{\"t\":\"stop\"}"}, true},
      {"last line without lf", {"a\nlast"}, true, {"a", "last"}, true},
      {"empty lines kept for the caller", {"\n\n"}, false, {"", ""}, true},
      {"longest line", {std::string(max - 1, 'x') + "\n"}, false, {std::string(max - 1, 'x')}, true},
      {"one byte longer", {std::string(max, 'x') + "\n"}, false, {}, false},
      {"too long before its lf arrives", {std::string(max, 'x')}, false, {}, false},
      {"too long in pieces", {std::string(max / 2, 'x'), std::string(max / 2, 'x'), "\n"}, false, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LineSplitter s;
    std::vector<std::string> got;
    bool fits = true;
    // The line arrives as a view, so it is copied into a string of its own before the splitter
    // goes on.
    const auto onLine = [&](std::string_view l) { got.emplace_back(l); };
    // feed() stands left of && so that it runs for each chunk even after an earlier refusal. In
    // "too long in pieces" the closing line feed still goes in, and must not bring out a line.
    for (const std::string& c : r.chunks) fits = s.feed(c.data(), c.size(), onLine) && fits;
    if (r.atEnd) s.finish(onLine);
    EXPECT_EQ(fits, r.fits);
    EXPECT_EQ(got, r.want);
  }
}

TEST(EventLine, IsByteExact) {
  // Both go in by address because the fields are optional: a null pointer is written as null, and
  // so is a line index of -1, while index 0 stays 0.
  const std::string sdpMid = "0", ufrag = "u&1";
  struct Row {
    Event ev;
    std::string want;
  };
  const std::vector<Row> rows = {
      {readyEvent(), "{\"t\":\"ready\"}\n"},
      {stateEvent("connected"), "{\"ice\":\"connected\",\"t\":\"state\"}\n"},
      {bweEvent(2500000), "{\"bps\":2500000,\"t\":\"bwe\"}\n"},
      {reachFailEvent("launch"), "{\"msg\":\"launch\",\"t\":\"reachfail\"}\n"},
      {errorEvent("bad control json: <x> & y"),
       "{\"msg\":\"bad control json: \\u003cx\\u003e \\u0026 y\",\"t\":\"error\"}\n"},
      {errorEvent("a\xff"
                  "b"),
       "{\"msg\":\"a\xef\xbf\xbd"
       "b\",\"t\":\"error\"}\n"},
      {errorEvent("quote \" and \n"), "{\"msg\":\"quote \\\" and \\n\",\"t\":\"error\"}\n"},
      {offerEvent("v=0\r\n"), "{\"data\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"},\"t\":\"offer\"}\n"},
      {iceEvent("candidate:1", &sdpMid, 0, &ufrag),
       "{\"data\":{\"candidate\":\"candidate:1\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"usernameFragment\":"
       "\"u\\u00261\"},"
       "\"t\":\"ice\"}\n"},
      {iceEvent("c", nullptr, -1, nullptr),
       "{\"data\":{\"candidate\":\"c\",\"sdpMid\":null,\"sdpMLineIndex\":null,\"usernameFragment\":null},\"t\":\"ice\"}"
       "\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(formatEvent(r.ev), r.want);
}

namespace {
// Stands in for the socket by offering the two calls readFrame needs, readExact and error. It is
// all or nothing: a short read copies no bytes and leaves pos where it was.
struct MemReader {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  bool readExact(void* dst, size_t n) {
    // pos never passes the size, so this subtraction can't wrap, whereas pos + n might for a huge
    // n.
    if (bytes.size() - pos < n) return false;
    std::memcpy(dst, bytes.data() + pos, n);
    pos += n;
    return true;
  }
  std::string error() const { return "unexpected EOF"; }
};
// Builds a length prefix followed by zero bytes. For 9 that is a complete frame: kind 0, timestamp
// 0, no payload.
std::vector<uint8_t> lengthOnly(uint32_t len) {
  std::vector<uint8_t> b(4);
  media_frame::putBE(b.data(), len, 4);
  // At most 64 bytes follow the prefix, so a claimed 16 MiB costs 68 bytes here and its body is
  // cut short.
  b.resize(4 + std::min<uint32_t>(len, 64), 0);
  return b;
}
}  // namespace

TEST(MediaFrame, RoundTripsAndRefusesImpossibleLengths) {
  const std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 9};
  const auto h = media_frame::encodeHeader(media_frame::kindVideo, 0x0102030405060708ull, payload.size());
  // The length covers what follows it: 1 byte of kind, 8 of timestamp and 6 of payload make 15,
  // all big-endian.
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), (std::vector<uint8_t>{0, 0, 0, 15, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  MemReader r{{h.begin(), h.end()}};
  r.bytes.insert(r.bytes.end(), payload.begin(), payload.end());
  std::string err;
  const auto f = media_frame::readFrame(r, err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->ptsUS, 0x0102030405060708ull);
  EXPECT_EQ(f->payload, payload);

  struct Row {
    uint32_t len;
    const char* err;  // nullptr: a frame comes out
  };
  // These sit at the edges of the range: 9 is the smallest length, a kind and a timestamp alone,
  // and 16777217 is one above the largest.
  for (const Row& row : std::vector<Row>{{8, "media frame length out of range: 8"},
                                         {0, "media frame length out of range: 0"},
                                         {16'777'217, "media frame length out of range: 16777217"},
                                         {9, nullptr}}) {
    SCOPED_TRACE(row.len);
    MemReader m{lengthOnly(row.len)};
    std::string e;
    const auto got = media_frame::readFrame(m, e);
    EXPECT_EQ(got.has_value(), row.err == nullptr);
    if (row.err) {
      EXPECT_EQ(e, row.err);
    }
    if (got) {
      EXPECT_TRUE(got->payload.empty());
    }
  }
  // The largest length allowed passes the range check, so the error must be the reader's own and
  // not the range message.
  MemReader shortBody{lengthOnly(16'777'216)};  // in range, but the body never comes
  EXPECT_FALSE(media_frame::readFrame(shortBody, err));
  EXPECT_EQ(err, "unexpected EOF");
}

namespace {
// Turns each sink call into a line of text, so a frame that was dropped shows up as an empty list.
struct Recorder : MediaSink {
  std::vector<std::string> got;
  void video(std::span<const uint8_t> au, uint64_t pts, bool key) override {
    got.push_back("video " + std::to_string(au.size()) + " " + std::to_string(pts) + (key ? " key" : ""));
  }
  void pcm(std::span<const uint8_t> s) override { got.push_back("pcm " + std::to_string(s.size())); }
  void aac(std::span<const uint8_t> s) override { got.push_back("aac " + std::to_string(s.size())); }
};
}  // namespace

TEST(MediaFrame, RoutesByKindAndModeAndFindsKeyFramesBehindEitherStartCode) {
  struct Row {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> payload;
    bool hls;
    std::vector<std::string> want;
  };
  // The low five bits of the byte after a start code give the H.264 unit type: 0x65 is 5 (IDR),
  // 0x67 is 7 (SPS) and 0x41 is 1 (other slice). In cut nothing follows the start code, so a
  // search for the type must stop at the end of the payload.
  const std::vector<uint8_t> idr4 = {0, 0, 0, 1, 0x65, 1}, idr3 = {0, 0, 1, 0x65, 1},
                             sps3idr = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65}, slice = {0, 0, 0, 1, 0x41, 1},
                             cut = {0, 0, 1};
  const std::vector<Row> rows = {
      {"idr behind four bytes", 1, idr4, true, {"video 6 7 key"}},
      {"idr behind three bytes (libx264)", 1, idr3, true, {"video 5 7 key"}},
      {"sps, then idr behind three", 1, sps3idr, true, {"video 10 7 key"}},
      {"non-idr slice", 1, slice, true, {"video 6 7"}},
      {"start code with no nal header", 1, cut, true, {"video 3 7"}},
      {"webrtc takes no key flag", 1, idr4, false, {"video 6 7"}},
      {"pcm to webrtc", 2, {1, 2, 3, 4}, false, {"pcm 4"}},
      {"pcm ignored by hls", 2, {1, 2, 3, 4}, true, {}},
      {"aac to hls", 3, {1, 2}, true, {"aac 2"}},
      {"aac ignored by webrtc", 3, {1, 2}, false, {}},
      {"unknown kind", 9, {1}, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder rec;
    // Each frame carries timestamp 7, which is the second number in the video lines: "video 6 7
    // key" is six bytes at 7, flagged as a key frame.
    routeFrame(media_frame::Frame{r.kind, 7, r.payload}, r.hls, rec);
    EXPECT_EQ(rec.got, r.want);
  }
}

TEST(Options, ParsesNamesValuesAndComplaints) {
  // The socket and selftest columns count only for rows whose outcome is run.
  struct Row {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    std::string socket;
    bool selftest;
  };
  // One dash or two are alike, and a value may follow "=" or be the next argument. A bare
  // --selftest means true.
  const std::vector<Row> rows = {
      {{"--media-socket", "/run/x.sock"}, ParseResult::run, "/run/x.sock", false},
      {{"-media-socket=/run/y.sock"}, ParseResult::run, "/run/y.sock", false},
      {{"--selftest"}, ParseResult::run, "", true},
      {{"-selftest=false"}, ParseResult::run, "", false},
      {{"--selftest=maybe"}, ParseResult::bad, "", false},
      {{"--media-socket"}, ParseResult::bad, "", false},
      {{"--nope"}, ParseResult::bad, "", false},
      {{"-h"}, ParseResult::help, "", false},
      {{"--help"}, ParseResult::help, "", false},
  };
  for (const Row& r : rows) {
    const ParseResult p = parseOptions(r.args);
    EXPECT_EQ(p.outcome, r.outcome) << r.args[0];
    if (p.outcome == ParseResult::run) {
      EXPECT_EQ(p.options.mediaSocket, r.socket);
      EXPECT_EQ(p.options.selftest, r.selftest);
      // No row passes --appid, so this is the default showing through.
      EXPECT_EQ(p.options.appid, "CC1AD845");
    }
  }
  const std::string u = usage("quillora-cast-helper");
  EXPECT_NE(u.find("LIVE|BUFFERED for --castload (default \"BUFFERED\")"), std::string::npos) << u;
}
