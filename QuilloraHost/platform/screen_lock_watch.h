#pragma once
// Tells when the desktop's screen is locked and unlocked: logind's Lock and Unlock signals for this
// process's session and the screensaver's ActiveChanged on Linux. Reports arrive on the main queue;
// a report may repeat the state already reported (both sources may tell of one lock).
#include <functional>
#include <memory>

namespace platform {

class ScreenLockWatch {
 public:
  virtual ~ScreenLockWatch() = default;
};

}  // namespace platform
