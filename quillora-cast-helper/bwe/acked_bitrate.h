#pragma once
// What the path actually delivered lately: bytes received over a sliding window of arrival time. The rate
// controller backs off from this rather than from its own target, which may be far above what got through.
// The window ends where the previous report ended, not at the newest arrival: a report that is still on
// its way (overtaken by a newer one) would otherwise leave a hole that reads as a rate drop.
//
// Beside it, the rate over the last few frames' worth of arrivals up to the newest: while a queue builds at
// the bottleneck, packets leave it back to back, so that is what the link carries. A back-off needs that
// figure; the long window still holds the lighter frames sent before the queue began (a key frame queues
// at once after a second of small ones) and would read what the sender used, not what the link can take.

#include <cstdint>
#include <deque>
#include <optional>

namespace sidecar::bwe {

class AckedBitrate {
 public:
  static constexpr int64_t kWindowUs = 500'000;
  static constexpr int64_t kMinSpanUs = 150'000;  // shorter than this, one frame's burst reads as the rate
  static constexpr int64_t kRecentUs = 150'000;

  void add(int64_t arrivalUs, int sizeBytes);
  // Closes one report: what it added counts from the next report on.
  void endReport();
  std::optional<int64_t> bps() const { return bps_; }
  // What arrived over the last kRecentUs before the newest arrival; none until that much has been seen.
  std::optional<int64_t> recentBps() const;

 private:
  struct Sample {
    int64_t arrivalUs;
    int bytes;
  };
  std::deque<Sample> samples_;  // by arrival time
  std::optional<int64_t> newestUs_;
  std::optional<int64_t> edgeUs_;
  std::optional<int64_t> bps_;
};

}  // namespace sidecar::bwe
