// Qt headers before X11: X11 defines macros that break Qt's.
#include "platform/linux/overlay_pointer.h"

#include <memory>

#include <X11/Xlib.h>

#include "platform/linux/x11_connection.h"

namespace platform {

bool overlayWarpPointer(QPoint global) {
  // One connection per thread, reopened after the server went away.
  thread_local std::unique_ptr<x11::Connection> conn;
  if (!conn || !conn->ok()) {
    conn = std::make_unique<x11::Connection>();
    if (!conn->ok()) return false;
  }
  ::Display* dpy = conn->get();
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, global.x(), global.y());
  XFlush(dpy);
  return true;
}

}  // namespace platform
