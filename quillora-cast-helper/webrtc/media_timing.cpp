/*
 * Stamps both media tracks by adding durations to a running nanosecond count, so each result
 * depends on the calls made before it.
 */
#include "webrtc/media_timing.h"

#include <algorithm>

namespace sidecar {

VideoTiming::Sample VideoTiming::next(uint64_t ptsUS, uint64_t startNs) {
  const uint64_t durNs =
      haveVPTS_ && ptsUS > lastVPTS_ ? (ptsUS - lastVPTS_) * 1000 : 1'000'000'000ull / uint64_t(fps_);
  nextNs_ = haveVPTS_ ? nextNs_ + durNs : startNs;
  lastVPTS_ = ptsUS;
  haveVPTS_ = true;
  return {nextNs_, durNs};
}

uint64_t AudioTiming::next(uint64_t videoLineNs) {
  if (!started_) {
    nextNs_ = videoLineNs;
    started_ = true;
  } else if (nextNs_ + reanchorNs_ < videoLineNs) {
    nextNs_ = videoLineNs;
    ++reanchors_;
    windowSeen_ = 0;
  } else {
    const int64_t lag = int64_t(videoLineNs) - int64_t(nextNs_);
    windowMinLagNs_ = windowSeen_ == 0 ? lag : std::min(windowMinLagNs_, lag);
    if (++windowSeen_ == window_) {
      windowSeen_ = 0;
      if (windowMinLagNs_ > int64_t(settleNs_)) {
        // Shifts by the window's least lag: with lags of 30, 12 and 45 ms and a 10 ms settle, the
        // count moves 12 ms.
        nextNs_ += uint64_t(windowMinLagNs_);
        ++reanchors_;
      }
    }
  }
  const uint64_t pts = nextNs_;
  nextNs_ += packetNs_;
  return pts;
}

}  // namespace sidecar
