// The pacing element in a real GStreamer pipeline (appsrc -> pacer -> appsink): a burst pushed at once comes
// out in order at the pacing rate, upstream events pass it, and a pipeline stopped with packets still queued
// stops at once; and a flood of retransmission requests gets through a real RTX sender only as far as the
// pacer's budget allows.
#include "webrtc/pacer_element.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "webrtc/pacer.h"
#include "webrtc/retransmission_budget.h"

using namespace sidecar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPacket = 1200;

struct Rig {
  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  GstElement* pacer = nullptr;
  GstElement* sink = nullptr;

  explicit Rig(int64_t estimateBps) {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    src = gst_element_factory_make("appsrc", nullptr);
    pacer = newPacerElement("pace", estimateBps);
    sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, "max-buffers", 0, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, pacer, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, pacer, sink, nullptr));
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~Rig() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  void push(int n) {
    for (int i = 0; i < n; ++i) {
      GstBuffer* b = gst_buffer_new_allocate(nullptr, kPacket, nullptr);
      GST_BUFFER_OFFSET(b) = guint64(i);
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
    }
  }
};

}  // namespace

TEST(PacerElement, BurstLeavesInOrderAtThePacingRate) {
  const int64_t estimate = 4'000'000;
  Rig rig(estimate);
  constexpr int n = 60;
  // When the pacer lets each packet go, on its own thread: the test's pulls can lag behind on a busy machine
  // and then find the queue full, which says nothing of the pacing.
  struct Sent {
    std::atomic<int> count{0};
    Clock::time_point at[n];
  } sent;
  // GLib's locks are invisible to the race detector: this store is what hands the array to the probe's thread.
  sent.count.store(0, std::memory_order_release);
  GstPad* sinkPad = gst_element_get_static_pad(rig.sink, "sink");
  gst_pad_add_probe(
      sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* s = static_cast<Sent*>(data);
        const int i = s->count.load(std::memory_order_acquire);
        if (i < n) {
          s->at[i] = Clock::now();
          s->count.store(i + 1, std::memory_order_release);
        }
        return GST_PAD_PROBE_OK;
      },
      &sent, nullptr);
  gst_object_unref(sinkPad);
  rig.push(n);
  std::vector<guint64> order;
  for (int i = 0; i < n; ++i) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(rig.sink), 5 * GST_SECOND);
    ASSERT_NE(s, nullptr) << "after " << i << " packets";
    order.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
  }
  ASSERT_EQ(sent.count.load(std::memory_order_acquire), n);
  const Clock::time_point first = sent.at[0], last = sent.at[n - 1];
  std::vector<guint64> want(n);
  for (int i = 0; i < n; ++i) want[size_t(i)] = guint64(i);
  EXPECT_EQ(order, want);
  // The first burst goes at once; the rest no faster than the pacing rate lets it.
  const Pacer::Config c;
  const double bytesPerUs = c.factor * double(estimate) / 8e6;
  const double burst = std::max(bytesPerUs * double(c.burstUs), double(estimate) * double(c.frameBurstUs) / 8e6);
  const double spanUs = double(std::chrono::duration_cast<std::chrono::microseconds>(last - first).count());
  EXPECT_GE(spanUs, (double(n) * kPacket - burst - kPacket) / bytesPerUs * 0.95);
  EXPECT_LT(spanUs, 2e6);
  EXPECT_EQ(pacerStats(rig.pacer).sent, n);
}

TEST(PacerElement, UpstreamEventsPassAndAStopDoesNotWaitForTheQueue) {
  Rig rig(200'000);  // 300 kbit/s: the queue below would take over a second and a half
  std::atomic<int> seen{0};
  GstPad* srcPad = gst_element_get_static_pad(rig.src, "src");
  gst_pad_add_probe(
      srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer seen) -> GstPadProbeReturn {
        const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        if (s && gst_structure_has_name(s, "feedback")) ++*static_cast<std::atomic<int>*>(seen);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_object_unref(srcPad);

  rig.push(50);
  GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(rig.sink), 5 * GST_SECOND);
  ASSERT_NE(s, nullptr);
  gst_sample_unref(s);
  // What the RTP session sends upstream reaches the payloader while packets wait.
  gst_element_send_event(rig.sink,
                         gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("feedback")));
  EXPECT_EQ(seen.load(), 1);

  const auto t0 = Clock::now();
  gst_element_set_state(rig.pipeline, GST_STATE_NULL);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_LT(pacerStats(rig.pacer).sent, 50);
}

TEST(PacerElement, RetransmissionsLeaveTheRtxSenderWithinTheBudget) {
  // appsrc -> rtprtxsend -> appsink, the video's RTX as webrtcbin sets it up, held to a pacer's estimate.
  gst_init(nullptr, nullptr);
  const int64_t estimate = 2'000'000;
  GstElement* pacer = GST_ELEMENT(gst_object_ref_sink(newPacerElement("pace", estimate)));
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  ASSERT_TRUE(rtx);
  constexpr guint kSsrc = 0x1234, kVideoPt = 102, kRtxPt = 97;
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                      90000, "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT, kVideoPt,
                                      "ssrc", G_TYPE_UINT, kSsrc, nullptr);
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstStructure* ptMap = gst_structure_new("application/x-rtp-pt-map", "102", G_TYPE_UINT, kRtxPt, nullptr);
  g_object_set(rtx, "payload-type-map", ptMap, nullptr);
  gst_structure_free(ptMap);
  g_object_set(sink, "sync", FALSE, "max-buffers", 0, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, rtx, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(src, rtx, sink, nullptr));
  limitRetransmissions(pacer, rtx);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  const int n = 80;  // within the sender's history of 100
  const int payload = kPacket - 12;
  for (int i = 0; i < n; ++i) {
    GstBuffer* b = gst_rtp_buffer_new_allocate(guint(payload), 0, 0);
    GstRTPBuffer r = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(b, GST_MAP_WRITE, &r));
    gst_rtp_buffer_set_payload_type(&r, kVideoPt);
    gst_rtp_buffer_set_ssrc(&r, kSsrc);
    gst_rtp_buffer_set_seq(&r, guint16(i));
    gst_rtp_buffer_set_timestamp(&r, guint32(i * 3000));
    gst_rtp_buffer_unmap(&r);
    GST_BUFFER_PTS(b) = GstClockTime(i) * GST_MSECOND;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
  }
  const auto countPulled = [&](std::chrono::milliseconds within) {
    std::vector<guint> pts;
    for (const auto until = Clock::now() + within; Clock::now() < until;) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
      if (!s) continue;
      GstRTPBuffer r = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(gst_sample_get_buffer(s), GST_MAP_READ, &r)) {
        pts.push_back(gst_rtp_buffer_get_payload_type(&r));
        gst_rtp_buffer_unmap(&r);
      }
      gst_sample_unref(s);
    }
    return pts;
  };
  const std::vector<guint> originals = countPulled(std::chrono::milliseconds(300));
  EXPECT_EQ(std::count(originals.begin(), originals.end(), kVideoPt), n) << "the stream itself is never held";

  // The receiver asks for every packet again at once.
  const auto asked = Clock::now();
  for (int i = 0; i < n; ++i) {
    gst_element_send_event(
        sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                   gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint(i),
                                                     "ssrc", G_TYPE_UINT, kSsrc, nullptr)));
  }
  const std::vector<guint> resent = countPulled(std::chrono::milliseconds(300));
  const double elapsedUs = double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
  const long got = std::count(resent.begin(), resent.end(), kRtxPt);
  const RetransmissionBudget::Config c;
  const double rtxBytes = kPacket + 2;  // the original seqnum rides in front of the payload
  const double allowed = c.share * double(estimate) / 8e6 * (double(c.depthUs) + elapsedUs);
  EXPECT_GE(got, 1);
  EXPECT_LE(double(got), allowed / rtxBytes + 1);
  const PacerStats st = pacerStats(pacer);
  EXPECT_EQ(st.retransmitted, got);
  EXPECT_EQ(st.retransmitted + st.retransmissionsDropped, n);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  gst_object_unref(pacer);
}
