#pragma once
// webrtcbin's transport-wide feedback as the estimator reads it. The RTP session answers each feedback
// report with an upstream event whose "packets" list holds, per packet in transport sequence order, the
// local send time, the remote arrival time (none when lost), the size and a lost flag, all as GStreamer
// clock times in nanoseconds.
#include <vector>

#include "bwe/bandwidth_estimator.h"

typedef struct _GstStructure GstStructure;

namespace sidecar {

// The packets of one "RTPTWCCPackets" structure in microseconds. Packets the session no longer knows as
// sent (no send time) are left out; so is anything that is no such structure.
std::vector<PacketFeedback> feedbackFromTwcc(const GstStructure* packets);

// Now on the clock the send times are taken from (the system clock), in microseconds.
int64_t twccClockNowUs();

}  // namespace sidecar
