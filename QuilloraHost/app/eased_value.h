#pragma once
// A number that moves to a new target along a curve over time read from the main queue's clock, so the
// windows' animations follow the manual clock in tests instead of the render loop's wall clock.
#include "base/scheduler.h"

class EasedValue {
 public:
  enum class Curve { easeInOut, easeOut, spring };

  explicit EasedValue(double v = 0) : from_(v), to_(v) {}

  // Jumps to `v` at once.
  void set(double v);
  // Moves from the value of `now` to `v`. A spring is given by its response (period, s) and damping fraction.
  void animate(double v, base::Instant now, Curve curve, double seconds, double damping = 1.0);
  double at(base::Instant now) const;
  double target() const { return to_; }
  bool moving(base::Instant now) const;

 private:
  double progress(double t) const;

  double from_, to_;
  base::Instant start_{};
  Curve curve_ = Curve::easeInOut;
  double seconds_ = 0, damping_ = 1.0;
};
