#pragma once
// The published lens and the last few before it, so that pointing at a frame maps back to the region that
// frame showed. Published on the capture queue, read from any thread.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/tv_lens.h"

namespace capture {

class LensHistory {
 public:
  static constexpr size_t kRingSize = 8;

  // Makes l the current lens and returns it with its sequence number: one more than the last when
  // regionChanged or when its region differs from the current lens's, else the same. Every publish enters
  // the ring, a repeated number too.
  TVLens publish(TVLens l, bool regionChanged);
  // The lens with that sequence number among the last kRingSize published; the current one for seq <= 0
  // or a number no longer there.
  TVLens lens(int64_t seq) const;
  int64_t currentSeq() const;

 private:
  mutable std::mutex mu_;  // the capture queue publishes while the main queue and frame handlers read
  TVLens current_;
  int64_t seq_ = 0;
  std::vector<std::pair<int64_t, TVLens>> ring_;  // oldest first
};

}  // namespace capture
