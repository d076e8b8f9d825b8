/*
 * Keeps a token bucket counted in bytes: take() and setEstimate() first credit the time since the
 * last call, then spend from the bucket or change its rate and depth. No lock is taken here, so
 * callers on several threads must serialize their calls.
 */
#include "webrtc/retransmission_budget.h"

#include <algorithm>

namespace sidecar {

RetransmissionBudget::RetransmissionBudget(Config c, int64_t estimateBps, int64_t nowUs)
    : c_(c), estimateBps_(std::max<int64_t>(0, estimateBps)), tokens_(0), lastUs_(nowUs) {
  // The bucket starts full, so a first burst can go at once.
  tokens_ = depthBytes();
}

double RetransmissionBudget::rateBytesPerUs() const {
  // Dividing by 8e6 turns bit/s into bytes per microsecond: 0.15 of 4,000,000 bit/s is 0.075,
  // which over 250,000 us gives a depth of 18,750 bytes.
  return c_.share * double(std::max(estimateBps_, c_.minEstimateBps)) / 8e6;
}

double RetransmissionBudget::depthBytes() const {
  return std::max(double(c_.minDepthBytes), rateBytesPerUs() * double(c_.depthUs));
}

void RetransmissionBudget::refill(int64_t nowUs) {
  // A time at or before the last one earns nothing and leaves lastUs_ alone, so no span is
  // credited twice.
  if (nowUs <= lastUs_) return;
  tokens_ = std::min(depthBytes(), tokens_ + rateBytesPerUs() * double(nowUs - lastUs_));
  lastUs_ = nowUs;
}

void RetransmissionBudget::setEstimate(int64_t bps, int64_t nowUs) {
  refill(nowUs);  // the time before now earned at the old rate
  estimateBps_ = std::max<int64_t>(0, bps);
  tokens_ = std::min(tokens_, depthBytes());  // a smaller estimate's bucket holds less
}

bool RetransmissionBudget::take(int bytes, int64_t nowUs) {
  refill(nowUs);
  if (double(bytes) > tokens_) {
    ++refused_;
    return false;
  }
  tokens_ -= bytes;
  ++sent_;
  return true;
}

}  // namespace sidecar
