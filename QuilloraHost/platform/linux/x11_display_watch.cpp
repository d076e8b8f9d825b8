// Display reconfigurations from RandR's notify events, read on a thread of the watch's own with its own X
// connection (Xlib connections are not shared between threads here). The thread sleeps on the X connection
// in a DescriptorWatch, so destroying the watch ends it at once; each batch of events becomes one report
// on the main queue.
// Qt headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "base/scheduler.h"
#include "platform/displays.h"

#include <X11/extensions/Xrandr.h>

#include <memory>

#include "platform/linux/descriptor_watch.h"
#include "platform/linux/x11_connection.h"

namespace platform {

namespace {

class X11DisplayWatch final : public DisplayWatch {
 public:
  explicit X11DisplayWatch(std::function<void()> onChange)
      : onChange_(std::make_shared<std::function<void()>>(std::move(onChange))),
        alive_(std::make_shared<bool>(true)),
        weak_(alive_),
        watch_(std::string(), [this](DescriptorWatch& w) { run(w); }) {}
  ~X11DisplayWatch() override {
    alive_.reset();  // a report already posted finds the watch gone
  }

 private:
  void run(DescriptorWatch& watch) {
    x11::Connection conn;
    ::Display* dpy = conn.get();
    if (!conn.ok()) return;
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return;
    const Window root = DefaultRootWindow(dpy);
    XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor defined or removed only reconfigures the root window.
    XSelectInput(dpy, root, StructureNotifyMask);
    XFlush(dpy);
    for (;;) {
      bool changed = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == eventBase + RRScreenChangeNotify || ev.type == eventBase + RRNotify ||
            (ev.type == ConfigureNotify && ev.xconfigure.window == root))
          changed = true;
      }
      if (changed) {
        base::mainQueue().async([weak = weak_, fn = onChange_] {
          if (!weak.expired()) (*fn)();
        });
      }
      if (watch.wait(ConnectionNumber(dpy)) != DescriptorWatch::Woken::readable) return;
    }
  }

  std::shared_ptr<std::function<void()>> onChange_;
  std::shared_ptr<bool> alive_;     // main queue only
  const std::weak_ptr<bool> weak_;  // what the thread hands out
  DescriptorWatch watch_;           // last: joined before the members its thread reads go
};

}  // namespace

std::unique_ptr<DisplayWatch> watchX11Displays(std::function<void()> onChange) {
  return std::make_unique<X11DisplayWatch>(std::move(onChange));
}

}  // namespace platform
