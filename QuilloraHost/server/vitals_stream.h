#pragma once
// The phone's vitals stream: one "vitals" message every 1.5 s to the connection that subscribed. Main queue.
#include <QJsonObject>
#include <functional>

#include "base/scheduler.h"
#include "desktop/vitals_sampler.h"

class VitalsStream {
 public:
  using SendJson = std::function<void(const QJsonObject& message, quint64 from)>;
  static constexpr double kIntervalSeconds = 1.5;

  VitalsStream(VitalsSampler& sampler, SendJson send);

  // vitals.sub: restarts the cadence from now, primed, for `connection` (0: nothing starts).
  void start(quint64 connection);
  // vitals.unsub, and the end or replacement of the connection.
  void stop();
  bool running() const { return timer_.active(); }

 private:
  void tick(quint64 connection);
  VitalsSampler& sampler_;
  SendJson send_;
  base::Timer timer_;
};
