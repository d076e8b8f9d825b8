#pragma once
// This machine's desktop as the host makes it, for tests of the real backends. Made at the first call, so
// after the test has started the X server or the Wayland session it runs against.
#include <memory>

#include "platform/desktop.h"

inline platform::Desktop& liveDesktop() {
  static const std::unique_ptr<platform::Desktop> desktop = platform::makeLinuxDesktop();
  return *desktop;
}
