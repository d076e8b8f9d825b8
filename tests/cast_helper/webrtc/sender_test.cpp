// The sender's pipeline without a peer: the offer it makes, the candidates and answers it refuses, the
// timing it gives the payloaders and its sender reports, and where the offer's text may be logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <future>
#include <thread>

#include "webrtc/sdp_log.h"
#include "webrtc/webrtc_sender.h"
// Last: Qt's headers define emit.
#include "support/temp_dir.h"

using namespace sidecar;

namespace {

struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  int stops = 0;
  WebRTCSender::Emit sink() {
    return [this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
  }
  // A copy: the sender's queue may be adding events meanwhile.
  Event at(size_t i) {
    std::lock_guard lk(mu);
    return events.at(i);
  }
  std::vector<std::string> types() {
    std::lock_guard lk(mu);
    std::vector<std::string> t;
    for (const Event& e : events) t.push_back(e["t"]);
    return t;
  }
};

std::string readAll(const std::string& path) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char b[4096];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, size_t(n));
  ::close(fd);
  return s;
}

}  // namespace

TEST(Sender, OffersBeforeMediaAndRefusesCandidatesOutsideTheOffer) {
  Recorder rec;
  WebRTCSender s({.audio = true, .fps = 30, .localAddresses = {}}, rec.sink(), [&] { ++rec.stops; });
  ASSERT_EQ(s.start(), "");
  ASSERT_EQ(rec.types(), std::vector<std::string>{"offer"}) << "no address allowed: no candidate";
  const std::string sdp = rec.at(0)["data"]["sdp"];
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 102 "), std::string::npos);
  EXPECT_NE(sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
            std::string::npos);
  EXPECT_NE(sdp.find(" rtx/90000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("apt=102"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos);
  EXPECT_EQ(rec.at(0)["data"]["type"], "offer");

  RemoteCandidate c{"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host", std::nullopt, 2};
  EXPECT_FALSE(s.addRemoteCandidate(c));
  c.sdpMLineIndex = 65536;
  EXPECT_FALSE(s.addRemoteCandidate(c));
  c.sdpMLineIndex = 1;
  EXPECT_TRUE(s.addRemoteCandidate(c));
  EXPECT_NE(s.setRemoteAnswer("v=0\r\n"), "");
  s.close();
  EXPECT_FALSE(s.addRemoteCandidate(c)) << "closed";
  EXPECT_EQ(s.setRemoteAnswer("v=0\r\n"), "the peer connection is closed");
}

// What leaves the Opus payloader when the host's sound comes in bursts: a capture that stalled for 100 ms
// and then hands over its five packets' worth at once. Every packet is sent, and the RTP timestamps
// advance by 960 (20 ms at 48 kHz) from one packet to the next, with no gap.
TEST(Sender, SoundAfterACaptureStallKeepsEveryPacketAndConsecutiveRtpTimes) {
  Recorder rec;
  WebRTCSender s({.audio = true, .fps = 30, .localAddresses = {}}, rec.sink(), [&] { ++rec.stops; });
  ASSERT_EQ(s.start(), "");
  GstElement* apay = gst_bin_get_by_name(GST_BIN(s.pipeline()), "apay");
  ASSERT_TRUE(apay);
  GstPad* src = gst_element_get_static_pad(apay, "src");
  struct Seen {
    std::mutex mu;
    std::vector<uint32_t> rtpTimes;
  } seen;
  // Taken once here so the streaming thread's first lock orders it after the construction (the stack's
  // own locks are invisible to the race checker).
  { std::lock_guard lk(seen.mu); }
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
          auto* seen = static_cast<Seen*>(p);
          std::lock_guard lk(seen->mu);
          seen->rtpTimes.push_back(gst_rtp_buffer_get_timestamp(&rtp));
          gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_DROP;  // no peer: webrtcbin would hold the stream back after the first
      },
      &seen, nullptr);

  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const std::vector<uint8_t> packetOfPcm(3840, 0);  // 20 ms of stereo s16
  const std::vector<uint8_t> stalled(5 * 3840, 0);  // 100 ms handed over at once
  s.video(au, 0, true);
  for (int i = 0; i < 3; ++i) s.pcm(packetOfPcm);
  s.pcm(stalled);
  s.video(au, 200'000, true);
  s.pcm(packetOfPcm);
  std::vector<uint32_t> times;
  for (int i = 0; i < 400 && times.size() < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(seen.mu);
    times = seen.rtpTimes;
  }
  // Closed once gathering is over, so no candidate or gathering callback of the stack is still under way.
  std::promise<void> gathered;
  s.onGatheringComplete([&] { gathered.set_value(); });
  EXPECT_EQ(gathered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s.close();
  gst_object_unref(src);
  gst_object_unref(apay);
  ASSERT_EQ(times.size(), 9u) << "every 20 ms of sound makes one packet";
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(uint32_t(times[i] - times[i - 1]), 960u) << i;
}

// Sound that comes 40 ms at a time: its first packet is stamped when its first sample came (40 ms before
// the push that completed it), on the line of the video frame pushed just before, not at the push.
TEST(Sender, APacketIsStampedAtItsFirstSample) {
  Recorder rec;
  WebRTCSender s({.audio = true, .fps = 30, .localAddresses = {}}, rec.sink(), [&] { ++rec.stops; });
  ASSERT_EQ(s.start(), "");
  // The first packet each payloader makes, its time kept and the packet dropped. Read from the payloaders'
  // packets, not from the buffers the sender pushes: those are handed over inside GStreamer, out of the
  // race detector's sight. The probes get the struct itself (its lock taken first here, so the streaming
  // threads' locks come after).
  struct Seen {
    std::mutex mu;
    std::optional<uint64_t> video, audio;
    static GstPadProbeReturn note(gpointer self, std::optional<uint64_t> Seen::*slot, GstPadProbeInfo* info) {
      auto* seen = static_cast<Seen*>(self);
      std::lock_guard lk(seen->mu);
      if (!(seen->*slot)) seen->*slot = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
      return GST_PAD_PROBE_DROP;
    }
  } seen;
  { std::lock_guard lk(seen.mu); }
  const auto watch = [&](const char* name, GstPadProbeCallback onBuffer) {
    GstElement* src = gst_bin_get_by_name(GST_BIN(s.pipeline()), name);
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, &seen, nullptr);
    gst_object_unref(pad);
    gst_object_unref(src);
  };
  watch(
      "vpay", +[](GstPad*, GstPadProbeInfo* info, gpointer p) { return Seen::note(p, &Seen::video, info); });
  watch(
      "apay", +[](GstPad*, GstPadProbeInfo* info, gpointer p) { return Seen::note(p, &Seen::audio, info); });

  // Times before the pipeline's start cannot be stamped: past its first 100 ms.
  for (int i = 0; i < 200; ++i) {
    const GstClockTime t = gst_element_get_current_running_time(s.pipeline());
    if (GST_CLOCK_TIME_IS_VALID(t) && t > 100 * GST_MSECOND) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const auto runningNs = [&] { return double(gst_element_get_current_running_time(s.pipeline())); };
  const double beforeVideo = runningNs();
  s.video(au, 0, true);
  s.pcm(std::vector<uint8_t>(2 * 3840, 0));  // two packets' worth
  const double afterPcm = runningNs();
  std::optional<uint64_t> video, audio;
  for (int i = 0; i < 400 && !(video && audio); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(seen.mu);
    video = seen.video;
    audio = seen.audio;
  }
  std::promise<void> gathered;
  s.onGatheringComplete([&] { gathered.set_value(); });
  EXPECT_EQ(gathered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s.close();
  ASSERT_TRUE(video && audio);
  // Each is stamped during its own push, so the time between the two stamps (this machine's speed: the
  // Opus encode comes first) is at most the time both pushes took, and is taken out of the 40 ms.
  const double pushesMs = (afterPcm - beforeVideo) / 1e6;
  const double earlierMs = (double(*video) - double(*audio)) / 1e6;
  EXPECT_GT(earlierMs, 40.0 - pushesMs - 1.0) << "the pushes took " << pushesMs << " ms";
  EXPECT_LT(earlierMs, 41.0);
}

namespace {

struct SenderReport {
  uint32_t ssrc;
  double ntpS;
  uint32_t rtp;
};

// The sender reports the RTP session makes, each recorded and dropped (without a peer they go nowhere).
struct SenderReports {
  std::mutex mu;
  std::vector<SenderReport> seen;

  static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstRTCPBuffer r = GST_RTCP_BUFFER_INIT;
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b || !gst_rtcp_buffer_map(b, GST_MAP_READ, &r)) return GST_PAD_PROBE_DROP;
    auto* reports = static_cast<SenderReports*>(self);
    GstRTCPPacket p;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&r, &p); more; more = gst_rtcp_packet_move_to_next(&p)) {
      if (gst_rtcp_packet_get_type(&p) != GST_RTCP_TYPE_SR) continue;
      guint32 ssrc = 0, rtp = 0, packets = 0, octets = 0;
      guint64 ntp = 0;
      gst_rtcp_packet_sr_get_sender_info(&p, &ssrc, &ntp, &rtp, &packets, &octets);
      std::lock_guard lk(reports->mu);
      reports->seen.push_back({ssrc, double(ntp >> 32) + double(ntp & 0xffffffffu) / 4294967296.0, rtp});
    }
    gst_rtcp_buffer_unmap(&r);
    return GST_PAD_PROBE_DROP;
  }

  // The RTP clock rate each stream's reports imply, for the streams with two reports 0.5 s apart or more.
  std::map<uint32_t, double> rates() {
    std::lock_guard lk(mu);
    std::map<uint32_t, double> out;
    std::map<uint32_t, SenderReport> first;
    for (const SenderReport& r : seen) {
      auto [it, fresh] = first.emplace(r.ssrc, r);
      if (!fresh && r.ntpS - it->second.ntpS >= 0.5)
        out[r.ssrc] = double(uint32_t(r.rtp - it->second.rtp)) / (r.ntpS - it->second.ntpS);
    }
    return out;
  }
};

// An answer for the sender's offer from a plain webrtcbin, which gathers nothing: the sender then lets its
// media into the RTP session, though no packet can leave.
std::string answerFromWebrtcbin(const std::string& offer) {
  GstElement* answerer = gst_element_factory_make("webrtcbin", "answerer");
  gst_object_ref_sink(answerer);
  g_object_set(answerer, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(answerer, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", FALSE, nullptr);
  gst_object_unref(ice);
  gst_element_set_state(answerer, GST_STATE_READY);
  const auto call = [&](const char* signal, GstWebRTCSessionDescription* d) -> const GstStructure* {
    GstPromise* p = gst_promise_new();
    if (d) g_signal_emit_by_name(answerer, signal, d, p);
    else g_signal_emit_by_name(answerer, signal, nullptr, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    GstStructure* kept = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(p);
    return kept;
  };
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(offer.c_str(), &msg);
  GstWebRTCSessionDescription* o = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  if (const GstStructure* r = call("set-remote-description", o)) gst_structure_free(const_cast<GstStructure*>(r));
  gst_webrtc_session_description_free(o);
  std::string text;
  if (const GstStructure* r = call("create-answer", nullptr)) {
    GstWebRTCSessionDescription* a = nullptr;
    gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &a, nullptr);
    gst_structure_free(const_cast<GstStructure*>(r));
    if (a) {
      gchar* t = gst_sdp_message_as_text(a->sdp);
      text = t;
      g_free(t);
      gst_webrtc_session_description_free(a);
    }
  }
  gst_element_set_state(answerer, GST_STATE_NULL);
  gst_object_unref(answerer);
  return text;
}

}  // namespace

// The receiver plays sound and picture in step by each stream's sender reports, which map its RTP time to
// the wall clock: between two reports of a stream the RTP time must advance by the stream's clock rate
// times the wall-clock time between them. Media as the host sends it, a frame every 33 ms and 10 ms of sound
// at a time, with the packets dropped as they leave the RTP session (no peer).
TEST(Sender, EachStreamsReportsAdvanceAtItsClockRate) {
  Recorder rec;
  WebRTCSender s({.audio = true, .fps = 30, .localAddresses = {}}, rec.sink(), [&] { ++rec.stops; });
  ASSERT_EQ(s.start(), "");
  GstElement* webrtc = gst_bin_get_by_name(GST_BIN(s.pipeline()), "webrtc");
  ASSERT_TRUE(webrtc);
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  ASSERT_TRUE(rtpbin);
  SenderReports reports;
  { std::lock_guard lk(reports.mu); }  // ordered before the streaming threads' first lock
  GstPad* rtcp = gst_element_get_static_pad(rtpbin, "send_rtcp_src_0");
  ASSERT_TRUE(rtcp);
  gst_pad_add_probe(rtcp, GST_PAD_PROBE_TYPE_BUFFER, SenderReports::record, &reports, nullptr);
  // The session's RTP output appears with the first packet.
  g_signal_connect(rtpbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer) {
                     if (!g_str_equal(GST_PAD_NAME(pad), "send_rtp_src_0")) return;
                     gst_pad_add_probe(
                         pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                         +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
                   }),
                   nullptr);

  const std::string answer = answerFromWebrtcbin(rec.at(0)["data"]["sdp"]);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(s.setRemoteAnswer(answer), "");

  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const std::vector<uint8_t> pcm(1920, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(20); ++tick) {
    if (tick % 3 == 0) s.video(au, uint64_t(tick) * 10'000, true);
    s.pcm(pcm);
    if (tick % 10 == 0 && reports.rates().size() == 2) break;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
  }
  const std::map<uint32_t, double> rates = reports.rates();
  std::promise<void> gathered;
  s.onGatheringComplete([&] { gathered.set_value(); });
  EXPECT_EQ(gathered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s.close();
  gst_object_unref(rtcp);
  gst_object_unref(rtpbin);
  gst_object_unref(webrtc);

  ASSERT_EQ(rates.size(), 2u) << "two reports of each stream within 20 s";
  std::vector<double> r;
  for (const auto& [ssrc, rate] : rates) r.push_back(rate);
  std::sort(r.begin(), r.end());
  EXPECT_NEAR(r[0], 48000, 48000 * 0.03) << "the sound's reports";
  EXPECT_NEAR(r[1], 90000, 90000 * 0.03) << "the picture's reports";
}

TEST(VideoTiming, DurationsFollowThePresentationTimesOrTheFrameRate) {
  struct Row {
    uint64_t ptsUS, ptsNs, durNs;
  };
  // Starting at 5 s of running time, at 25 fps.
  const std::vector<Row> rows = {
      {1'000'000, 5'000'000'000, 40'000'000},   // the first frame: 1 s / fps
      {1'033'333, 5'033'333'000, 33'333'000},   // the time advanced
      {1'033'333, 5'073'333'000, 40'000'000},   // the same time again
      {1'000'000, 5'113'333'000, 40'000'000},   // a time that went backwards
      {1'100'000, 5'213'333'000, 100'000'000},  // measured from the last time seen, not the largest
  };
  VideoTiming t(25);
  for (size_t i = 0; i < rows.size(); ++i) {
    const VideoTiming::Sample s = t.next(rows[i].ptsUS, i == 0 ? 5'000'000'000 : 99);
    EXPECT_EQ(s.ptsNs, rows[i].ptsNs) << i;
    EXPECT_EQ(s.durationNs, rows[i].durNs) << i;
  }
  EXPECT_EQ(VideoTiming(0).next(7, 0).durationNs, 1'000'000'000ull / 24) << "no frame rate: 24";
}

TEST(AudioTiming, AnchorsOnTheVideoLineThenCountsTwentyMillisecondsAPacket) {
  struct Row {
    uint64_t lineMs;  // the video line when the packet is pushed
    uint64_t ptsMs;
    int reanchors;
  };
  // 20 ms packets, re-anchored once more than 200 ms behind.
  const std::vector<Row> rows = {
      {1000, 1000, 0},  // the first packet starts on the line
      {1005, 1020, 0},  // counted on, a little ahead of the line
      // A capture stall: the next 100 ms of sound arrive together, pushed at one moment. Every packet is
      // sent, on consecutive times, however far ahead of the line that puts them.
      {1100, 1040, 0},
      {1100, 1060, 0},
      {1100, 1080, 0},
      {1100, 1100, 0},
      {1100, 1120, 0},
      {1000, 1140, 0},  // the line fell back: still counted on, never back
      {1360, 1160, 0},  // exactly 200 ms behind: counted on
      {1381, 1381, 1},  // more than 200 ms behind: forward onto the line
      {1381, 1401, 1},
  };
  AudioTiming t(20'000'000, 200'000'000, 20'000'000, 25);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(t.next(rows[i].lineMs * 1'000'000), rows[i].ptsMs * 1'000'000) << i;
    EXPECT_EQ(t.reanchors(), rows[i].reanchors) << i;
  }
}

TEST(AudioTiming, ALagThatLastsAWholeWindowIsMovedOut) {
  struct Row {
    uint64_t lineMs;  // the video line when the packet is pushed
    uint64_t ptsMs;
    int reanchors;
  };
  // 20 ms packets; a lag above 20 ms through a window of 4 packets moves the count forward by the least lag.
  const std::vector<Row> rows = {
      {1000, 1000, 0},  // anchored while the line's lead is not known yet
      // The next frames show the line 150 ms further on: the sound would be heard 150 ms early.
      {1170, 1020, 0},
      {1190, 1040, 0},
      {1212, 1060, 0},  // pushed late: a larger lag, not the one moved out
      {1230, 1230, 1},  // the window's least lag, 150 ms, moved out
      // Delivery jitter: one packet in step, the rest pushed late. Nothing moves.
      {1255, 1250, 1},
      {1310, 1270, 1},
      {1325, 1290, 1},
      {1340, 1310, 1},
      // A lag of 25 ms or more throughout.
      {1355, 1330, 1},
      {1380, 1350, 1},
      {1400, 1370, 1},
      {1420, 1415, 2},
      // Exactly 20 ms behind throughout: left to the receiver.
      {1455, 1435, 2},
      {1475, 1455, 2},
      {1495, 1475, 2},
      {1515, 1495, 2},
      {1535, 1515, 2},
  };
  AudioTiming t(20'000'000, 200'000'000, 20'000'000, 4);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(t.next(rows[i].lineMs * 1'000'000), rows[i].ptsMs * 1'000'000) << i;
    EXPECT_EQ(t.reanchors(), rows[i].reanchors) << i;
  }
}

TEST(SdpLog, TheOfferGoesOnlyToAPrivateLogFile) {
  TempDir dir;
  const std::string privatePath = dir.file("private.log").toStdString();
  const std::string sharedPath = dir.file("shared.log").toStdString();
  const int priv = ::open(privatePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int shared = ::open(sharedPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_EQ(::fchmod(shared, 0644), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string sdp = "v=0\r\na=ice-pwd:SECRET\r\n";
  logOfferSdp(priv, sdp);
  logOfferSdp(shared, sdp);
  logOfferSdp(pipeFds[1], sdp);
  ::close(pipeFds[1]);
  char buf[512] = {};
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  ::close(priv);
  ::close(shared);

  EXPECT_EQ(readAll(privatePath), "[cast] OFFER SDP >>>\n" + sdp + "\n<<< END OFFER\n");
  const std::string note = "[cast] offer SDP not logged: standard error is not a private log file\n";
  EXPECT_EQ(readAll(sharedPath), note);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), note);
}
