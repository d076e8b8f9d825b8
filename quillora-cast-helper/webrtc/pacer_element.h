#pragma once
// The pacer (webrtc/pacer.h) as a GStreamer element between the video payloader and webrtcbin: its sink pad
// takes RTP packets (buffer lists are taken apart) and the stream's serialized events into one queue, and a
// thread of its own on the source pad lets them out at the pacer's pace. webrtcbin's RTP session stamps
// each packet's transport-wide send time as it passes, so the feedback sees the paced departures. Upstream
// events (the transport-wide feedback among them) and queries pass straight through; caps and allocation
// are the neighbours'. Only the video goes through it: the sound keeps its own way into webrtcbin and never
// waits behind a key frame (at 96 kbit/s it is within what the factor leaves over).
//
// The same estimate bounds the video's retransmissions (webrtc/retransmission_budget.h): they leave from
// webrtcbin's RTX sender, which the pacer cannot hold back, so a probe there lets through only what the
// budget allows.
#include <cstdint>
#include <optional>

typedef struct _GstElement GstElement;

namespace sidecar {

struct PacerStats {
  int64_t sent = 0;
  int64_t refused = 0;
  int64_t maxWaitUs = 0;  // the longest a packet waited
  int64_t retransmitted = 0;
  int64_t retransmissionsDropped = 0;
};

// A new pacing element (floating reference) paced on estimateBps until told otherwise.
GstElement* newPacerElement(const char* name, int64_t estimateBps);
// Takes a new bandwidth estimate, and the link capacity when the estimate knows it; from any thread.
void setPacerEstimate(GstElement* pacer, int64_t bps, std::optional<int64_t> capacityBps = std::nullopt);
PacerStats pacerStats(GstElement* pacer);
// Holds the retransmissions that leave rtxSender (an rtprtxsend) to the pacer's budget.
void limitRetransmissions(GstElement* pacer, GstElement* rtxSender);

}  // namespace sidecar
