// webrtcbin's transport-wide feedback turned into what the estimator reads.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "webrtc/twcc_feedback.h"

using namespace sidecar;

namespace {

// An unset local leaves the "local-ts" field out of the structure altogether, while an unset
// remote is written as GST_CLOCK_TIME_NONE, so the two kinds of missing time reach the reader in
// different forms.
struct Pkt {
  std::optional<guint64> local, remote;
  guint size;
  bool lost;
};

// An "RTPTWCCPackets" structure as the RTP session builds it.
GstStructure* packets(const std::vector<Pkt>& each) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* arr = g_value_array_new(0);
  guint seq = 7;
  for (const Pkt& k : each) {
    GstStructure* p = gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seq++, "remote-ts", G_TYPE_UINT64,
                                        k.remote.value_or(GST_CLOCK_TIME_NONE), "payload-type", G_TYPE_UCHAR, 102,
                                        "size", G_TYPE_UINT, k.size, "lost", G_TYPE_BOOLEAN, k.lost, nullptr);
    if (k.local) gst_structure_set(p, "local-ts", G_TYPE_UINT64, *k.local, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, p);
    // The GValue holds its own copy of p, and g_value_array_append copies v again, so both are
    // released in each round.
    gst_structure_free(p);
    g_value_array_append(arr, &v);
    g_value_unset(&v);
  }
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  GValue list = G_VALUE_INIT;
  g_value_init(&list, g_value_array_get_type());
  // Ownership moves twice without a copy: arr into list, then list into s. Neither is freed here,
  // and the caller's single gst_structure_free(s) releases the whole tree.
  g_value_take_boxed(&list, arr);
  gst_structure_take_value(s, "packets", &list);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return s;
}

}  // namespace

TEST(TwccFeedback, SendAndArrivalTimesSizesAndLosses) {
  gst_init(nullptr, nullptr);
  GstStructure* s = packets({
      {2'000'000'000, 9'000'500'000, 1200, false},
      {2'000'999'999, std::nullopt, 900, true},
      {std::nullopt, 9'002'000'000, 500, false},  // no longer known as sent: left out
      {2'003'000'000, 9'003'000'000, 80, false},
  });
  const auto f = feedbackFromTwcc(s);
  gst_structure_free(s);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].sendTimeUs, 2'000'000);
  EXPECT_EQ(f[0].arrivalTimeUs, 9'000'500);
  EXPECT_EQ(f[0].sizeBytes, 1200);
  // Nanoseconds are cut to whole microseconds, not rounded: 2'000'999'999 gives 2'000'999.
  EXPECT_EQ(f[1].sendTimeUs, 2'000'999);
  EXPECT_EQ(f[1].arrivalTimeUs, std::nullopt);
  EXPECT_EQ(f[1].sizeBytes, 900);
  EXPECT_EQ(f[2].sendTimeUs, 2'003'000);
  EXPECT_EQ(f[2].arrivalTimeUs, 9'003'000);

  // A structure of another name, like a null pointer, gives an empty result instead of an error.
  GstStructure* other = gst_structure_new_empty("RTPTWCCStats");
  EXPECT_TRUE(feedbackFromTwcc(other).empty());
  gst_structure_free(other);
  EXPECT_TRUE(feedbackFromTwcc(nullptr).empty());
}
