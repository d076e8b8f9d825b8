/*
 * Numbers published lenses and keeps the recent ones under one mutex, so a sequence number leads
 * back to its lens.
 */
#include "capture/lens_history.h"

namespace capture {

TVLens LensHistory::publish(TVLens l, bool regionChanged) {
  std::lock_guard lk(mu_);
  if (regionChanged || l.region != current_.region) ++seq_;
  l.seq = seq_;
  current_ = l;
  if (ring_.size() >= kRingSize) ring_.erase(ring_.begin(), ring_.end() - (kRingSize - 1));
  ring_.emplace_back(l.seq, l);
  return l;
}

TVLens LensHistory::lens(int64_t seq) const {
  std::lock_guard lk(mu_);
  if (seq > 0) {
    // Newest first: among publishes sharing a number, the latest is returned.
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it)
      if (it->first == seq) return it->second;
  }
  return current_;
}

int64_t LensHistory::currentSeq() const {
  std::lock_guard lk(mu_);
  return current_.seq;
}

}  // namespace capture
