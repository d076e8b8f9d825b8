#include "bwe/acked_bitrate.h"

#include <algorithm>

namespace sidecar::bwe {

void AckedBitrate::add(int64_t arrivalUs, int sizeBytes) {
  // Arrivals come nearly in order; a late report's go a little way back from the end.
  auto at = samples_.end();
  while (at != samples_.begin() && std::prev(at)->arrivalUs > arrivalUs) --at;
  samples_.insert(at, {arrivalUs, sizeBytes});
  newestUs_ = std::max(newestUs_.value_or(arrivalUs), arrivalUs);
}

void AckedBitrate::endReport() {
  if (edgeUs_) {
    const int64_t edge = *edgeUs_;
    // Keep one sample at or before the window's start: it marks where the window's time begins.
    while (samples_.size() > 1 && edge - samples_[1].arrivalUs >= kWindowUs) samples_.pop_front();
    int64_t bytes = 0;
    std::optional<int64_t> firstUs;
    for (const Sample& s : samples_) {
      if (s.arrivalUs > edge) break;
      if (!firstUs) {
        firstUs = s.arrivalUs;  // its bytes arrived before the window began
        continue;
      }
      bytes += s.bytes;
    }
    if (firstUs && edge - *firstUs >= kMinSpanUs) bps_ = bytes * 8 * 1'000'000 / (edge - *firstUs);
  }
  edgeUs_ = newestUs_;
}

std::optional<int64_t> AckedBitrate::recentBps() const {
  if (!newestUs_) return std::nullopt;
  const int64_t from = *newestUs_ - kRecentUs;
  // As with the long window, the first sample in it only marks where its time begins.
  auto at = samples_.end();
  int64_t bytes = 0;
  while (at != samples_.begin() && std::prev(at)->arrivalUs > from) bytes += (--at)->bytes;
  if (at == samples_.begin()) return std::nullopt;  // not yet kRecentUs of arrivals
  const Sample& first = *std::prev(at);
  const int64_t span = *newestUs_ - first.arrivalUs;
  if (span <= 0) return std::nullopt;
  return bytes * 8 * 1'000'000 / span;
}

}  // namespace sidecar::bwe
