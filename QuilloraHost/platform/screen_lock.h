#pragma once
// Locks the screen now: logind's Session.Lock for this process's session, then org.freedesktop.ScreenSaver.Lock.
// Each call's reply is checked; a method that fails is logged and the next one tried. Main queue only; the
// calls are asynchronous and done (if given) reports whether a method succeeded.
#include <functional>

class ScreenLock {
 public:
  using Done = std::function<void(bool locked)>;
  static void lock(Done done = {});
  // Replaces the D-Bus lock in tests of the callers (nullptr restores it).
  static void setForTesting(std::function<void(Done)> lock);
};
