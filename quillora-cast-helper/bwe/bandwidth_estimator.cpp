#include "bwe/bandwidth_estimator.h"

#include "bwe/estimator.h"

namespace sidecar {

BandwidthEstimator::BandwidthEstimator(Config c) : impl_(std::make_unique<bwe::Estimator>(c)) {}
BandwidthEstimator::~BandwidthEstimator() = default;
BandwidthEstimator::BandwidthEstimator(BandwidthEstimator&&) noexcept = default;
BandwidthEstimator& BandwidthEstimator::operator=(BandwidthEstimator&&) noexcept = default;

void BandwidthEstimator::onFeedback(const std::vector<PacketFeedback>& packets, int64_t nowUs) {
  impl_->onFeedback(packets, nowUs);
}

int64_t BandwidthEstimator::targetBps() const { return impl_->targetBps(); }

}  // namespace sidecar
