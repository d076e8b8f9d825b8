#pragma once
// Watches the machine's network interfaces and reports a one-line summary whenever they may have changed.
#include <QString>
#include <functional>
#include <memory>

namespace platform {

struct NetworkSummary {
  bool satisfied = false;  // at least one usable (up, non-loopback, addressed) interface
  // "satisfied eth0(wiredEthernet),wlan0(wifi)" or "unsatisfied no interfaces"
  QString text;
};

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
  // Starts watching on a thread of the watch's own; onUpdate runs on that thread, once at start and then
  // after every interface or address change the system reports (repeats are possible: callers compare).
  virtual void start(std::function<void(const NetworkSummary&)> onUpdate) = 0;
};

}  // namespace platform
