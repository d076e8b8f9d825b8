#pragma once
// Locks the screen now: logind's Session.Lock for this process's session, then org.freedesktop.ScreenSaver.Lock.
// Each call's reply is checked; a method that fails is logged and the next one tried. Main queue only; the
// calls are asynchronous and done (if given) reports whether a method succeeded.
#include <functional>

namespace platform {

class ScreenLock {
 public:
  using Done = std::function<void(bool locked)>;
  virtual ~ScreenLock() = default;
  virtual void lock(Done done = {}) = 0;
};

}  // namespace platform
