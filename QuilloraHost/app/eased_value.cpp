/*
 * Works out an animated number on demand from a start value, a target, a start time and a curve.
 * No timer runs here: the caller passes the instant and asks again while moving is true.
 */
#include "app/eased_value.h"

#include <algorithm>
#include <cmath>

namespace {
// A spring is treated as settled this long after its response: its swing is then below a thousandth.
constexpr double kSpringSettleFactor = 4.0;
}  // namespace

void EasedValue::set(double v) {
  from_ = to_ = v;
  // Zero seconds makes moving false, so at returns the target directly.
  seconds_ = 0;
}

void EasedValue::animate(double v, base::Instant now, Curve curve, double seconds, double damping) {
  // Has to come first, since at still needs the old curve, times and target. An ease-in-out from 0
  // to 100 interrupted halfway thus restarts from 50, without a jump.
  from_ = at(now);
  to_ = v;
  start_ = now;
  curve_ = curve;
  seconds_ = seconds;
  damping_ = damping;
}

bool EasedValue::moving(base::Instant now) const {
  if (seconds_ <= 0) return false;
  const double span = curve_ == Curve::spring ? seconds_ * kSpringSettleFactor : seconds_;
  return base::toSeconds(now - start_) < span;
}

double EasedValue::at(base::Instant now) const {
  // Past its span the value is exactly the target, which also cuts off a spring's remaining swing.
  if (!moving(now)) return to_;
  return from_ + (to_ - from_) * progress(std::max(0.0, base::toSeconds(now - start_)));
}

double EasedValue::progress(double t) const {
  switch (curve_) {
    case Curve::easeInOut: {
      const double x = std::clamp(t / seconds_, 0.0, 1.0);
      // Two parabolas that meet at one half: x = 0.25 gives 0.125 and x = 0.75 gives 0.875.
      return x < 0.5 ? 2 * x * x : 1 - std::pow(-2 * x + 2, 2) / 2;
    }
    case Curve::easeOut: {
      const double x = std::clamp(t / seconds_, 0.0, 1.0);
      return 1 - (1 - x) * (1 - x);
    }
    case Curve::spring: {
      // Under-damped oscillator whose undamped period is the response.
      const double w0 = 2 * M_PI / seconds_;
      // At a damping of 1, wd would be 0 and the division below would fail, so the default of 1.0
      // runs as 0.99.
      const double z = std::clamp(damping_, 0.01, 0.99);
      const double wd = w0 * std::sqrt(1 - z * z);
      return 1 - std::exp(-z * w0 * t) * (std::cos(wd * t) + z * w0 / wd * std::sin(wd * t));
    }
  }
  return 1;
}
