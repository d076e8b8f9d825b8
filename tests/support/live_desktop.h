#pragma once
// This machine's desktop as the host makes it, for tests of the real backends. Made at the first call, so
// after the test has started the X server or the Wayland session it runs against.
#include <memory>

#include "platform/desktop.h"
#include "platform/linux/linux_backends.h"

struct LiveDesktop {
  std::shared_ptr<platform::portal::RemoteDesktop> session;  // null on an X11 desktop
  std::unique_ptr<platform::Desktop> desktop = platform::makeLinuxDesktop(session);
};

inline LiveDesktop& live() {
  static LiveDesktop one;
  return one;
}

inline platform::Desktop& liveDesktop() { return *live().desktop; }

// The live desktop's portal session (a Wayland desktop only): the one its grants, input and screen use
// (include platform/linux/portal_remote_desktop.h to call it).
inline platform::portal::RemoteDesktop& livePortalSession() { return *live().session; }
