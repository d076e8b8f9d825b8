// What the sender decides without a network: which addresses may become candidates, how the offer is
// edited, how the receiver's answer and candidates are read, and what the ICE states report.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "webrtc/candidate_filter.h"
#include "webrtc/remote_signal.h"
#include "webrtc/sdp_edit.h"
#include "webrtc/webrtc_sender.h"

using namespace sidecar;

namespace {

// The shape of webrtcbin's offer before the edits: no profile, extra Opus parameters, the stack's own msids.
const std::string kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:SESSIONUFRAG\r\na=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:VIDEOUFRAG\r\na=sendonly\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 ccm fir\r\n"
    "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\na=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n"
    "a=mid:video0\r\na=msid:user1@host webrtctransceiver0\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\na=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=ssrc:42 msid:user1@host webrtctransceiver1\r\na=ssrc:42 cname:user1@host\r\na=mid:audio1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data2\r\na=msid:untouched here\r\n";

// Splits at CRLF only. Text after the last CRLF is dropped, and a bare \n stays inside its line,
// which the offer test relies on to find one.
std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  for (size_t at = 0, crlf; (crlf = sdp.find("\r\n", at)) != std::string::npos; at = crlf + 2)
    out.push_back(sdp.substr(at, crlf - at));
  return out;
}

// The lines of the m-section at index.
std::vector<std::string> section(const std::string& sdp, int index) {
  std::vector<std::string> out;
  // Starts at -1 so that the session-level lines before the first m= line belong to no index. The
  // counter moves before the comparison, so a section includes its own m= line.
  int at = -1;
  for (const std::string& l : lines(sdp)) {
    if (l.rfind("m=", 0) == 0) ++at;
    if (at == index) out.push_back(l);
  }
  return out;
}

// Compares whole lines, so counting "a=rtcp-fb:102 nack" does not also count "a=rtcp-fb:102 nack
// pli".
int count(const std::vector<std::string>& ls, const std::string& line) {
  return int(std::count(ls.begin(), ls.end(), line));
}

}  // namespace

TEST(CandidateFilter, OnlyPrivateIPv4Passes) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"10.0.0.1", true},        {"10.255.255.255", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.1", false},
      {"192.168.0.1", true},     {"192.167.255.255", false},
      {"192.169.0.1", false},    {"169.254.1.1", false},
      {"127.0.0.1", false},      {"100.64.0.1", false},
      {"192.0.2.9", false},      {"8.8.8.8", false},
      {"0.0.0.0", false},        {"::1", false},
      {"fd00::1", false},        {"fe80::1", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"::10.1.2.3", false},     {"", false},
      {"10.0.0", false},         {"abcd.local", false},
      {"10.0.0.1 ", false},
  };
  for (const auto& [addr, ok] : rows) EXPECT_EQ(isPrivateLANv4(std::string_view(addr)), ok) << addr;

  const std::array<uint8_t, 3> shortAddr{10, 0, 0};
  const std::array<uint8_t, 16> almostMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 0, 0, 1};
  const std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 4, 4};
  EXPECT_FALSE(isPrivateLANv4(std::span<const uint8_t>(shortAddr)));
  EXPECT_FALSE(isPrivateLANv4(std::span<const uint8_t>(almostMapped)));
  EXPECT_TRUE(isPrivateLANv4(std::span<const uint8_t>(mapped)));
}

TEST(CandidateFilter, TheAddressIsTheFifthFieldOfACandidate) {
  // The text is returned without being judged: an IPv6 address or a .local name comes back as it
  // stands, and it is isPrivateLANv4 that refuses such values. In the srflx row the address is the
  // fifth field, not the one after raddr. A line cut short, or one without the "candidate:"
  // prefix, gives an empty string, which the filter also refuses.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"candidate:1 1 UDP 2015363327 10.77.0.1 34231 typ host", "10.77.0.1"},
      {"a=candidate:1 1 UDP 2015363327 192.168.1.2 9 typ host", "192.168.1.2"},
      {"candidate:842163049 1 udp 1677729535 fd00::5 5000 typ srflx raddr 0.0.0.0 rport 0", "fd00::5"},
      {"candidate:1 1 UDP 2015363327 6f1e-4b.local 34231 typ host", "6f1e-4b.local"},
      {"candidate:1 1 UDP", ""},
      {"1 1 UDP 2015363327 10.0.0.1 34231 typ host", ""},
      {"", ""},
  };
  for (const auto& [c, addr] : rows) EXPECT_EQ(candidateAddress(c), addr) << c;
}

TEST(OfferEdit, ProfileOpusParametersFeedbackAndIdsAreWritten) {
  const std::string edited = sdp::editOffer(kOffer);
  EXPECT_EQ(edited.find("\n\n"), std::string::npos);
  // lines() has already removed each CRLF, so a \n found here would be a line the edit ended
  // without its \r.
  for (const std::string& l : lines(edited)) EXPECT_EQ(l.find('\n'), std::string::npos);

  const auto video = section(edited, 0);
  // kOffer has the first two parameters in the other order and no profile, so the whole line has
  // to be rewritten, and the count of 1 expects the exact new order.
  EXPECT_EQ(count(video, "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"), 1);
  EXPECT_EQ(count(video, "a=rtcp-fb:102 nack"), 1) << "already there: not doubled";
  EXPECT_EQ(count(video, "a=rtcp-fb:102 nack pli"), 1);
  EXPECT_EQ(count(video, "a=rtcp-fb:102 transport-cc"), 1);
  EXPECT_EQ(count(video, "a=rtcp-fb:102 ccm fir"), 1);
  // The video section of kOffer has no extmap line. The one expected here carries the same id, 3,
  // as the audio section's.
  EXPECT_EQ(count(video, "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"), 1);
  EXPECT_EQ(count(video, "a=rtpmap:96 rtx/90000"), 1);
  EXPECT_EQ(count(video, "a=fmtp:96 apt=102"), 1);
  EXPECT_EQ(count(video, "a=msid:quillora video"), 1);
  for (const std::string& l : video) EXPECT_EQ(l.find("webrtctransceiver"), std::string::npos) << l;

  const auto audio = section(edited, 1);
  // Of the original parameters only sprop-stereo=1 is gone.
  EXPECT_EQ(count(audio, "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1"), 1);
  EXPECT_EQ(count(audio, "a=rtcp-fb:111 transport-cc"), 1);
  EXPECT_EQ(count(audio, "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"), 1)
      << "already there: not doubled";
  EXPECT_EQ(count(audio, "a=ssrc:42 msid:quillora audio"), 1);
  EXPECT_EQ(count(audio, "a=ssrc:42 cname:user1@host"), 1);
  // kOffer names the audio msid only in its ssrc line, so this section-level line has to be added,
  // while the ssrc line above is rewritten in place.
  EXPECT_EQ(count(audio, "a=msid:quillora audio"), 1);
  EXPECT_EQ(count(audio, "a=rtcp-fb:111 nack"), 0) << "no retransmission for sound";

  // Section 2 has an msid line of its own, so an edit that rewrote msids throughout the offer
  // would show up here.
  EXPECT_EQ(section(edited, 2), section(kOffer, 2)) << "other sections pass unchanged";
  // Holds only if each added line is recognised as present on the second pass; otherwise feedback
  // or msid lines would pile up.
  EXPECT_EQ(sdp::editOffer(edited), edited) << "editing twice changes nothing more";
  EXPECT_EQ(sdp::mLineCount(edited), 3);
}

TEST(OfferEdit, LinesAreFoundByMidAndIndex) {
  EXPECT_EQ(sdp::mLineCount(kOffer), 3);
  EXPECT_EQ(sdp::mLineIndexOfMid(kOffer, "audio1"), 1);
  // The mid must match in full: "audio" is merely the start of "audio1".
  EXPECT_EQ(sdp::mLineIndexOfMid(kOffer, "audio"), std::nullopt);
  EXPECT_EQ(sdp::midAt(kOffer, 0), "video0");
  EXPECT_EQ(sdp::midAt(kOffer, 3), std::nullopt);
  EXPECT_EQ(sdp::midAt(kOffer, -1), std::nullopt);
  // The session level has a ufrag as well, but the section's own one wins. The audio section has
  // none and falls back to the session's.
  EXPECT_EQ(sdp::ufragAt(kOffer, 0), "VIDEOUFRAG");
  EXPECT_EQ(sdp::ufragAt(kOffer, 1), "SESSIONUFRAG") << "from the session level";
}

TEST(RemoteSignal, AnswersAreReadOrRefusedWithAReason) {
  struct Row {
    std::string data;
    std::optional<std::string> sdp;
  };
  const std::vector<Row> rows = {
      {R"({"type":"answer","sdp":"v=0\r\n"})", "v=0\r\n"},
      {R"({"sdp":"v=0","type":"answer","extra":1})", "v=0"},
      {R"({"type":"offer","sdp":"v=0"})", std::nullopt},
      {R"({"sdp":"v=0"})", std::nullopt},
      {R"({"type":"answer","sdp":5})", std::nullopt},
      {R"({"type":"answer"})", std::nullopt},
      {R"("v=0")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"type":)", std::nullopt},
  };
  for (const Row& r : rows) {
    std::string err;
    EXPECT_EQ(parseAnswer(r.data, err), r.sdp) << r.data;
    // The reason is set exactly when the answer is refused, so a caller can test either one. err
    // is new for each row, so no earlier reason can linger.
    EXPECT_EQ(err.empty(), r.sdp.has_value()) << r.data;
  }
}

TEST(RemoteSignal, ACandidateMustNameAnMLineOfTheOffer) {
  struct Row {
    std::string data;
    std::optional<int> mline;
  };
  // A bare member without braces, so that each row can wrap it and append its own mid and index.
  const std::string c = R"("candidate":"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host")";
  // The index must be a whole number within the offer's three lines, so 1.0 is read as 1 and 1.5
  // is refused. The large values would turn valid if narrowed: 65537 becomes 1 in 16 bits,
  // 4294967296 becomes 0 in 32 bits. With neither a mid nor an index there is no line to choose,
  // and an unknown mid is not rescued by a valid index.
  const std::vector<Row> rows = {
      {"{" + c + R"(,"sdpMid":"video0","sdpMLineIndex":0,"usernameFragment":"u"})", 0},
      {"{" + c + R"(,"sdpMid":null,"sdpMLineIndex":1})", 1},
      {"{" + c + R"(,"sdpMLineIndex":1.0})", 1},
      {"{" + c + R"(,"sdpMid":"audio1"})", 1},
      {"{" + c + R"(,"sdpMid":"audio1","sdpMLineIndex":0})", 1},  // the mid decides
      {"{" + c + R"(,"sdpMid":"nope","sdpMLineIndex":0})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":3})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":-1})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":65536})", std::nullopt},  // not narrowed to 16 bits (0)
      {"{" + c + R"(,"sdpMLineIndex":65537})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":4294967296})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":18446744073709551615})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":1.5})", std::nullopt},
      {"{" + c + R"(,"sdpMLineIndex":"1"})", std::nullopt},
      {"{" + c + "}", std::nullopt},
      {R"({"candidate":"","sdpMLineIndex":0})", std::nullopt},
      {R"({"sdpMLineIndex":0})", std::nullopt},
      {R"([0])", std::nullopt},
      {R"(garbage)", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto parsed = parseCandidate(r.data);
    // A row may be refused at either step, by the parser or by the lookup in kOffer; the table
    // does not say which.
    const std::optional<int> mline = parsed ? candidateMLine(*parsed, kOffer) : std::nullopt;
    EXPECT_EQ(mline, r.mline) << r.data;
    // This also runs for rows whose line is refused. A message with an empty or absent candidate
    // must therefore fail in parseCandidate itself, since its text could not match here.
    if (parsed) {
      EXPECT_EQ(parsed->candidate, "candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host");
    }
  }
}

TEST(IceState, EveryChangeIsReportedAndConnectedAlwaysComesFirst) {
  using S = GstWebRTCICEConnectionState;
  struct Row {
    const char* name;
    std::vector<S> states;
    std::vector<std::string> reports;
  };
  const std::vector<Row> rows = {
      {"through connected",
       {GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED,
        GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED},
       {"checking", "connected", "completed"}},
      {"straight to completed",
       {GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING, GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED},
       {"checking", "connected", "completed"}},
      {"completed again after a drop",
       {GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED, GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED,
        GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED},
       {"connected", "completed", "disconnected", "completed"}},
      {"failing",
       {GST_WEBRTC_ICE_CONNECTION_STATE_NEW, GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING,
        GST_WEBRTC_ICE_CONNECTION_STATE_FAILED, GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED},
       {"new", "checking", "failed", "closed"}},
      {"unknown value", {S(99)}, {}},
  };
  for (const Row& r : rows) {
    // Kept across the states of one row and updated by iceStateReports. The first COMPLETED finds
    // it false and gives "connected" and then "completed"; after the drop it is still true, so the
    // second COMPLETED gives "completed" alone.
    bool connected = false;
    std::vector<std::string> got;
    for (const S s : r.states)
      for (const std::string& rep : iceStateReports(int(s), connected)) got.push_back(rep);
    // Compares the joined reports of the whole row, so their order counts. The value 99 must add
    // nothing, leaving the list empty.
    EXPECT_EQ(got, r.reports) << r.name;
  }
}
