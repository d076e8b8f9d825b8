/*
 * Passes feedback and queries on to a heap-held bwe::Estimator, so users of the public class need
 * not include the estimator's own types.
 */
#include "bwe/bandwidth_estimator.h"

#include "bwe/estimator.h"

namespace sidecar {

BandwidthEstimator::BandwidthEstimator(Config c) : impl_(std::make_unique<bwe::Estimator>(c)) {}
// Defaulted here, where bwe::Estimator is complete: unique_ptr cannot delete an incomplete type.
BandwidthEstimator::~BandwidthEstimator() = default;
BandwidthEstimator::BandwidthEstimator(BandwidthEstimator&&) noexcept = default;
BandwidthEstimator& BandwidthEstimator::operator=(BandwidthEstimator&&) noexcept = default;

void BandwidthEstimator::onFeedback(const std::vector<PacketFeedback>& packets, int64_t nowUs) {
  impl_->onFeedback(packets, nowUs);
}

int64_t BandwidthEstimator::targetBps() const { return impl_->targetBps(); }

std::optional<int64_t> BandwidthEstimator::linkCapacityBps() const {
  const bwe::LinkCapacity& c = impl_->delayBased().capacity();
  // avgBps() gives 0 while the capacity is unknown, which would read as a measured rate.
  if (!c.known()) return std::nullopt;
  return int64_t(c.avgBps());
}

}  // namespace sidecar
