/*
 * Walks the packet list of one feedback structure and turns each usable entry into a
 * PacketFeedback, skipping unusable ones, so the result keeps the list's order but may be shorter.
 * twccClockNowUs gives the present in the same unit, so the two can be compared.
 */
#include "webrtc/twcc_feedback.h"

#include <gst/gst.h>

namespace sidecar {

// The session hands the packets over as a GValueArray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
std::vector<PacketFeedback> feedbackFromTwcc(const GstStructure* s) {
  std::vector<PacketFeedback> out;
  if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return out;
  const GValue* list = gst_structure_get_value(s, "packets");
  // The type function, not its macro: the macro is flagged by the preprocessor, past the pragma above.
  if (!list || !G_VALUE_HOLDS(list, g_value_array_get_type())) return out;
  const GValueArray* packets = static_cast<const GValueArray*>(g_value_get_boxed(list));
  for (guint i = 0; packets && i < packets->n_values; ++i) {
    const GValue* v = g_value_array_get_nth(const_cast<GValueArray*>(packets), i);
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    // The getters leave a variable untouched when its field is missing, so these defaults then
    // stand.
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(p, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) continue;
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    PacketFeedback f{};
    f.sendTimeUs = int64_t(local / 1000);
    // A lost packet, or one without a valid remote time, keeps the arrivalTimeUs that f{} gave it.
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote)) f.arrivalTimeUs = int64_t(remote / 1000);
    f.sizeBytes = int(size);
    out.push_back(f);
  }
  return out;
}
G_GNUC_END_IGNORE_DEPRECATIONS

int64_t twccClockNowUs() {
  // Obtaining the clock returns a reference, which g_autoptr drops on return.
  g_autoptr(GstClock) c = gst_system_clock_obtain();
  return int64_t(gst_clock_get_time(c) / 1000);
}

}  // namespace sidecar
