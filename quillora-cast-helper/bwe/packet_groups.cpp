#include "bwe/packet_groups.h"

#include <algorithm>

namespace sidecar::bwe {

bool PacketGroups::belongsToCurrent(int64_t sendUs, int64_t arrivalUs) const {
  const Group& g = *current_;
  if (sendUs - g.firstSendUs <= kGroupSpanUs) return true;
  // A packet that arrives hard on the previous one and closer than it was sent was queued behind it (the
  // path bunched them up): counting it as a group of its own would read a delay drop that is not there.
  const int64_t arrivalGap = arrivalUs - g.lastArrivalUs;
  const int64_t sendGap = sendUs - g.lastSendUs;
  return arrivalGap >= 0 && arrivalGap < kGroupSpanUs && arrivalGap < sendGap;
}

std::optional<GroupDelta> PacketGroups::add(int64_t sendUs, int64_t arrivalUs) {
  if (current_ &&
      (arrivalUs - current_->lastArrivalUs > kResetGapUs || current_->lastArrivalUs - arrivalUs > kResetGapUs)) {
    current_.reset();
    previous_.reset();
  }
  if (!current_) {
    current_ = Group{sendUs, sendUs, arrivalUs, arrivalUs};
    return std::nullopt;
  }
  if (sendUs < current_->firstSendUs) return std::nullopt;  // out of send order: nothing to compare it with
  if (belongsToCurrent(sendUs, arrivalUs)) {
    current_->lastSendUs = std::max(current_->lastSendUs, sendUs);
    current_->lastArrivalUs = std::max(current_->lastArrivalUs, arrivalUs);
    return std::nullopt;
  }
  std::optional<GroupDelta> out;
  if (previous_) {
    const int64_t arrivalDelta = current_->lastArrivalUs - previous_->lastArrivalUs;
    // A group that arrived before its predecessor was reordered on the path; its delta is meaningless.
    if (arrivalDelta >= 0) {
      out = GroupDelta{double(current_->lastSendUs - previous_->lastSendUs) / 1000.0, double(arrivalDelta) / 1000.0,
                       current_->lastArrivalUs};
    }
  }
  previous_ = current_;
  current_ = Group{sendUs, sendUs, arrivalUs, arrivalUs};
  return out;
}

}  // namespace sidecar::bwe
