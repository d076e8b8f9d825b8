// The pacing element in a real GStreamer pipeline (appsrc -> pacer -> appsink): a burst pushed at once comes
// out in order at the pacing rate, upstream events pass it, and a pipeline stopped with packets still queued
// stops at once.
#include "webrtc/pacer_element.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "webrtc/pacer.h"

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
  const int n = 60;
  rig.push(n);
  std::vector<guint64> order;
  Clock::time_point first, last;
  for (int i = 0; i < n; ++i) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(rig.sink), 5 * GST_SECOND);
    ASSERT_NE(s, nullptr) << "after " << i << " packets";
    last = Clock::now();
    if (i == 0) first = last;
    order.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
  }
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
