/*
 * Plays the switch picture as eased values sampled against the main queue's clock. A run sets the
 * starting values and queues timed stages that change them later; touch() emits frame() so that
 * readers sample the getters again. The loop timer, the stages and the frame tick are separate
 * timers, and stop() cancels them all.
 */
#include "app/settings_toggle_animation.h"

#include "base/queue_check.h"

#include <algorithm>
#include <cmath>

namespace {
using Curve = EasedValue::Curve;
base::Instant now() { return base::mainQueue().now(); }
constexpr base::Duration kFrame = std::chrono::milliseconds(16);
}  // namespace

SettingsToggleAnimation::SettingsToggleAnimation(QObject* parent) : QObject(parent) {}

void SettingsToggleAnimation::start() {
  QUILLORA_ON_MAIN();
  if (started_) return;
  started_ = true;
  ringStart_ = now();
  cycle_ = base::mainQueue().repeating(base::seconds(kCycle), [this] {
    if (!granted_) runOnce();
  });
  restart();
}

void SettingsToggleAnimation::stop() {
  QUILLORA_ON_MAIN();
  if (!started_) return;
  started_ = false;
  cycle_.cancel();
  frameTick_.cancel();
  for (base::Timer& t : stages_) t.cancel();
  stages_.clear();
}

// Before start() this only stores the state and signals it; start() then draws from the stored
// value.
void SettingsToggleAnimation::setGranted(bool granted) {
  QUILLORA_ON_MAIN();
  if (granted == granted_) return;
  granted_ = granted;
  emit grantedChanged();
  if (started_) restart();
}

double SettingsToggleAnimation::knob() const {
  QUILLORA_ON_MAIN();
  return knob_.at(now());
}
double SettingsToggleAnimation::pointer() const {
  QUILLORA_ON_MAIN();
  return pointer_.at(now());
}
double SettingsToggleAnimation::cardOpacity() const {
  QUILLORA_ON_MAIN();
  return card_.at(now());
}

double SettingsToggleAnimation::ring() const {
  QUILLORA_ON_MAIN();
  if (!started_) return 0;
  const double t = std::fmod(base::toSeconds(now() - ringStart_), kRingPeriod) / kRingPeriod;
  // Halfway through a period, at 0.7 s, t is 0.5 and the ring is already at 0.75.
  return 1 - (1 - t) * (1 - t);  // ease-out, starting again from the dot each period
}

void SettingsToggleAnimation::setOn(bool on, bool animated) {
  // Flips at once, while an animated knob is still travelling.
  on_ = on;
  if (animated) {
    knob_.animate(on ? 1 : 0, now(), Curve::spring, 0.32, 0.65);
  } else {
    knob_.set(on ? 1 : 0);
  }
}

void SettingsToggleAnimation::restart() {
  setOn(granted_, false);
  pointer_.set(0);
  card_.set(1.0);
  touch();
  if (!granted_) runOnce();
}

void SettingsToggleAnimation::runOnce() {
  setOn(false, false);
  pointer_.set(0);
  card_.set(1.0);
  pointer_.animate(1, now(), Curve::easeInOut, 0.85);
  touch();
  // The pointer lands at 0.85 s, so it rests 0.1 s before the switch flips.
  later(0.95, [this] { setOn(true, true); });
  later(2.5, [this] { card_.animate(0.15, now(), Curve::easeInOut, 0.45); });
  // The card has finished dimming at 2.95 s, so the knob and pointer jump back while it is at
  // 0.15.
  later(3.0, [this] {
    setOn(false, false);
    pointer_.set(0);
    card_.animate(1.0, now(), Curve::easeInOut, 0.3);
  });
}

void SettingsToggleAnimation::later(double seconds, base::Task task) {
  // Pending stages are never cancelled by a new run; each runs at its time and then republishes.
  std::erase_if(stages_, [](const base::Timer& t) { return !t.active(); });
  stages_.push_back(base::mainQueue().after(base::seconds(seconds), [this, task = std::move(task)] {
    task();
    touch();
  }));
}

void SettingsToggleAnimation::touch() {
  // Sent right away so values changed by set() show without waiting up to 16 ms for a tick.
  emit frame();
  if (!frameTick_.active()) {
    frameTick_ = base::mainQueue().repeating(kFrame, [this] {
      const base::Instant t = now();
      emit frame();
      if (!started_ && !knob_.moving(t) && !pointer_.moving(t) && !card_.moving(t)) frameTick_.cancel();
    });
  }
}
