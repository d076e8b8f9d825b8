#pragma once
// Keeps the display awake while a cast runs. Two holds, as a cast needs them: an idle hold from the start of
// the cast (logind's idle inhibitor on Linux, its descriptor kept until release) and a screensaver hold while
// the cast is live (org.freedesktop.ScreenSaver.Inhibit). Requests are asynchronous and never block the
// caller; a facility that is missing or refuses is logged once for the life of the object and the cast goes
// on without it. A hold asked for again after a failure is asked once more, never in a loop.
// Main queue only.
#include <memory>

namespace platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Nothing when the hold is already held or asked for.
  virtual void holdIdle() = 0;
  virtual void releaseIdle() = 0;
  virtual void holdScreenSaver() = 0;
  virtual void releaseScreenSaver() = 0;
};

}  // namespace platform
