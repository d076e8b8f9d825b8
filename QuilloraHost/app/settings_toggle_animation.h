#pragma once
// The state behind the settings-switch picture at the top of each wizard page: while the grant is missing a
// pointer glides onto the app's switch, the switch flips on, the card dims and the loop starts over every
// 3.2 s; once granted the switch just shows on. Also the ring of the pulsing "waiting" dot. All timing is on
// the main queue's clock; a frame tick republishes the eased values while any of them moves. Main thread only.
#include <QObject>
#include <vector>

#include "app/eased_value.h"
#include "base/scheduler.h"

class SettingsToggleAnimation : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool granted READ granted WRITE setGranted NOTIFY grantedChanged)
  // The app's switch is drawn on (the track colour follows this at once).
  Q_PROPERTY(bool on READ on NOTIFY frame)
  // 0: the knob at the leading end, 1: at the trailing end.
  Q_PROPERTY(double knob READ knob NOTIFY frame)
  // 0: the pointer at its start point at half opacity, 1: resting on the switch at full opacity.
  Q_PROPERTY(double pointer READ pointer NOTIFY frame)
  Q_PROPERTY(double cardOpacity READ cardOpacity NOTIFY frame)
  // The waiting dot's ring: 0 at the dot, growing to 1 (2.4 times the dot, faded out) every 1.4 s.
  Q_PROPERTY(double ring READ ring NOTIFY frame)

 public:
  static constexpr double kCycle = 3.2;
  static constexpr double kRingPeriod = 1.4;

  explicit SettingsToggleAnimation(QObject* parent = nullptr);

  // When first shown: the picture restarts and the loop timer and the ring begin.
  Q_INVOKABLE void start();
  // The window went away: every timer stops (no frame tick, no loop) until the next start.
  void stop();

  bool granted() const { return granted_; }
  void setGranted(bool granted);
  bool on() const { return on_; }
  double knob() const;
  double pointer() const;
  double cardOpacity() const;
  double ring() const;
  bool started() const { return started_; }

 signals:
  void grantedChanged();
  void frame();

 private:
  void restart();
  void runOnce();
  void later(double seconds, base::Task task);
  void setOn(bool on, bool animated);
  // Keeps the frame tick running while something moves (the ring always moves once started).
  void touch();

  bool granted_ = false;
  bool started_ = false;
  bool on_ = false;
  base::Instant ringStart_{};
  EasedValue knob_, pointer_, card_{1.0};
  base::Timer cycle_, frameTick_;
  std::vector<base::Timer> stages_;
};
