#pragma once
// The presentation times the sender stamps on each track; pure, the times are passed in.
#include <cstdint>

namespace sidecar {

// Sample times of the video track. A frame lasts from the previous presentation time to its own, or
// 1 s / fps when the time does not advance; the track's clock moves on by that duration, so the RTP
// timestamps stay monotonic whatever times the host sends. The first frame starts at startNs.
class VideoTiming {
 public:
  explicit VideoTiming(int fps) : fps_(fps > 0 ? fps : 24) {}
  struct Sample {
    uint64_t ptsNs, durationNs;
  };
  Sample next(uint64_t ptsUS, uint64_t startNs);

 private:
  int fps_;
  uint64_t lastVPTS_ = 0;
  bool haveVPTS_ = false;
  uint64_t nextNs_ = 0;
};

// Sample times of the audio track: the first packet is anchored on the line the video is stamped on (the
// running time its first sample came at plus the video line's lead over the running time), so the
// receiver, which plays both in step, need not hold either back; every later packet follows the one
// before by one packet length.
// Packets that come late after a capture stall therefore keep consecutive times and none is dropped. The
// count moves forward onto the video line again (a gap the receiver conceals), never back:
// - at once when it has fallen more than `reanchorAfter` behind;
// - when it stayed more than `settle` behind over a whole window of `windowPackets` packets, by the least lag
//   the window saw. The receiver holds the picture back for as long as the sound seems late, so a lasting
//   lag costs glass-to-glass time. The first anchor is often one: it is taken when the video line's lead is
//   not known yet (the first frame is stamped when it is pushed, though it left the capture well before),
//   and the next frames show it. A late push only raises a packet's lag, so the window's least lag is the
//   sound's own, not its delivery's jitter.
class AudioTiming {
 public:
  AudioTiming(uint64_t packetNs, uint64_t reanchorAfterNs, uint64_t settleNs, int windowPackets)
      : packetNs_(packetNs), reanchorNs_(reanchorAfterNs), settleNs_(settleNs), window_(windowPackets) {}
  // The time for the next packet, given where the video line is now.
  uint64_t next(uint64_t videoLineNs);
  // How often the count was moved forward onto the video line after the first anchor.
  int reanchors() const { return reanchors_; }

 private:
  uint64_t packetNs_, reanchorNs_, settleNs_;
  int window_;
  bool started_ = false;
  uint64_t nextNs_ = 0;
  int reanchors_ = 0;
  int windowSeen_ = 0;
  int64_t windowMinLagNs_ = 0;
};

}  // namespace sidecar
