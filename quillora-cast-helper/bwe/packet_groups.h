#pragma once
// Packets sent within a few milliseconds of each other leave as one burst (a video frame), and the path's
// delay is only readable between bursts: within one, the arrival spacing is the bottleneck's own pacing.
// So packets are grouped by send time, and each finished group yields how much later it arrived relative
// to the previous group than it was sent.

#include <cstdint>
#include <optional>

namespace sidecar::bwe {

struct GroupDelta {
  double sendDeltaMs;
  double arrivalDeltaMs;
  int64_t arrivalUs;  // the later group's last arrival, receiver's clock
};

class PacketGroups {
 public:
  static constexpr int64_t kGroupSpanUs = 5'000;
  // Arrival gaps this long mean the stream paused; the delay before it says nothing about the delay after.
  static constexpr int64_t kResetGapUs = 3'000'000;

  // Received packets, in send order.
  std::optional<GroupDelta> add(int64_t sendUs, int64_t arrivalUs);

 private:
  struct Group {
    int64_t firstSendUs = 0;
    int64_t lastSendUs = 0;
    int64_t firstArrivalUs = 0;
    int64_t lastArrivalUs = 0;
  };
  bool belongsToCurrent(int64_t sendUs, int64_t arrivalUs) const;

  std::optional<Group> current_;
  std::optional<Group> previous_;
};

}  // namespace sidecar::bwe
