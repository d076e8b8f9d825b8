#include "webrtc/pacer.h"

#include <algorithm>

namespace sidecar {

Pacer::Pacer(Config c, int64_t estimateBps, int64_t nowUs) : c_(c), estimateBps_(estimateBps), lastUs_(nowUs) {}

int64_t Pacer::rateBps() const {
  int64_t rate = int64_t(double(estimateBps_) * c_.factor);
  if (capacityBps_) rate = std::min(rate, std::max(estimateBps_, *capacityBps_));
  return std::max(c_.minRateBps, rate);
}

double Pacer::sendRate() const {
  const double paced = double(rateBps()) / 8e6;
  if (queuedBytes_ == 0) return paced;
  // Fast enough to empty the whole queue by the time its oldest item is due: every item behind it arrived
  // later, so each then meets its own bound too. Taken at the last update, and held until the next one.
  const int64_t left = std::max(c_.maxDelayUs - (lastUs_ - queue_.front().queuedUs), c_.burstUs);
  return std::max(paced, double(queuedBytes_) / double(left));
}

double Pacer::burstBytes(double rate) const {
  return std::max(rate * double(c_.burstUs), double(estimateBps_) * double(c_.frameBurstUs) / 8e6);
}

double Pacer::debtAt(int64_t nowUs) const {
  return std::max(0.0, debtBytes_ - sendRate() * double(std::max<int64_t>(0, nowUs - lastUs_)));
}

void Pacer::advance(int64_t nowUs) {
  if (nowUs <= lastUs_) return;
  debtBytes_ = debtAt(nowUs);
  lastUs_ = nowUs;
}

void Pacer::setEstimate(int64_t bps, int64_t nowUs, std::optional<int64_t> capacityBps) {
  advance(nowUs);
  estimateBps_ = bps;
  capacityBps_ = capacityBps;
}

bool Pacer::push(int bytes, int64_t nowUs) {
  advance(nowUs);
  if (bytes > 0 && queuedBytes_ + bytes > c_.maxQueueBytes) {
    ++refused_;
    return false;
  }
  queue_.push_back({bytes, nowUs});
  queuedBytes_ += bytes;
  return true;
}

std::optional<int64_t> Pacer::nextSendUs(int64_t nowUs) const {
  if (queue_.empty()) return std::nullopt;
  const double debt = debtAt(nowUs);
  const double rate = sendRate();
  const double burst = burstBytes(rate);
  if (queue_.front().bytes == 0 || debt < burst) return nowUs;
  // Blocked: wait until half a burst has drained, so the next send is a bunch of packets again.
  const int64_t from = std::max(nowUs, lastUs_);
  return from + int64_t((debtAt(from) - burst / 2) / rate) + 1;
}

std::optional<Pacer::Sent> Pacer::pop(int64_t nowUs) {
  const std::optional<int64_t> at = nextSendUs(nowUs);
  if (!at || *at > nowUs) return std::nullopt;
  advance(nowUs);
  const Item head = queue_.front();
  queue_.pop_front();
  queuedBytes_ -= head.bytes;
  debtBytes_ += head.bytes;
  return Sent{head.bytes, nowUs - head.queuedUs};
}

void Pacer::clear() {
  queue_.clear();
  queuedBytes_ = 0;
}

}  // namespace sidecar
