// RandR monitors and the pointer, each thread on its own X connection (Xlib connections are not shared
// between threads here).
// Qt headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "platform/displays.h"

#include <algorithm>
#include <memory>

#include "platform/linux/linux_backends.h"
#include "platform/linux/x11_connection.h"

#include <X11/extensions/Xrandr.h>

namespace platform {

namespace {

// Reopened when the server went away (or was not there yet), so a restarted X server is picked up.
struct ThreadConnection {
  std::unique_ptr<x11::Connection> c;
  ::Display* get() {
    if (!c || !c->ok()) {
      c = std::make_unique<x11::Connection>();
      if (!c->ok()) return nullptr;
    }
    return c->get();
  }
};

thread_local ThreadConnection t_conn;

class X11DisplaySource final : public DisplaySource {
 public:
  std::vector<Display> displays() override {
    std::vector<Display> out;
    ::Display* dpy = t_conn.get();
    if (!dpy) return out;
    Window root = DefaultRootWindow(dpy);
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; mons && i < n; ++i) {
      Display d;
      d.frame = QRect(mons[i].x, mons[i].y, mons[i].width, mons[i].height);
      d.isMain = mons[i].primary;
      d.mirrored = mons[i].noutput > 1;
      d.id = static_cast<uint32_t>(mons[i].name);
      if (char* nm = XGetAtomName(dpy, mons[i].name)) {
        d.name = QString::fromLocal8Bit(nm);
        XFree(nm);
      }
      out.push_back(d);
    }
    if (mons) XRRFreeMonitors(mons);
    for (auto& d : out)
      for (const auto& other : out)
        if (&d != &other && d.frame == other.frame) d.mirrored = true;
    if (out.empty()) {
      // No RandR monitors: the whole root window is one display.
      Display d;
      d.frame = QRect(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)));
      d.isMain = true;
      d.id = 1;
      d.name = QStringLiteral("screen");
      out.push_back(d);
    }
    if (std::none_of(out.begin(), out.end(), [](const Display& d) { return d.isMain; })) {
      // No primary set: the monitor at the origin (or else the first) is the main display.
      auto it =
          std::find_if(out.begin(), out.end(), [](const Display& d) { return d.frame.topLeft() == QPoint(0, 0); });
      (it != out.end() ? *it : out.front()).isMain = true;
    }
    std::stable_partition(out.begin(), out.end(), [](const Display& d) { return d.isMain; });
    return out;
  }

  std::optional<QPointF> pointer() override {
    ::Display* dpy = t_conn.get();
    if (!dpy) return std::nullopt;
    Window rootRet, childRet;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return QPointF(rx, ry);
  }
};

}  // namespace

std::unique_ptr<DisplaySource> makeX11DisplaySource() { return std::make_unique<X11DisplaySource>(); }

}  // namespace platform
