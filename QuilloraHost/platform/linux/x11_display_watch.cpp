// Display reconfigurations from RandR's notify events, read on a thread of the watch's own with its own X
// connection (Xlib connections are not shared between threads here). The thread sleeps in poll() on the X
// connection and a wake pipe, so destroying the watch ends it at once; each batch of events becomes one
// report on the main queue.
// Qt headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "base/scheduler.h"
#include "platform/displays.h"

#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "platform/linux/x11_connection.h"

namespace platform {

namespace {

class X11DisplayWatch final : public DisplayWatch {
 public:
  explicit X11DisplayWatch(std::function<void()> onChange)
      : onChange_(std::make_shared<std::function<void()>>(std::move(onChange))), alive_(std::make_shared<bool>(true)), weak_(alive_) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~X11DisplayWatch() override {
    alive_.reset();  // a report already posted finds the watch gone
    if (wake_[1] >= 0) {
      const char b = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
    thread_.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void run() {
    x11::Connection conn;
    ::Display* dpy = conn.get();
    if (!conn.ok() || wake_[0] < 0) return;
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return;
    const Window root = DefaultRootWindow(dpy);
    XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor defined or removed only reconfigures the root window.
    XSelectInput(dpy, root, StructureNotifyMask);
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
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
        base::mainQueue().post([weak = weak_, fn = onChange_] {
          if (!weak.expired()) (*fn)();
        });
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  std::shared_ptr<std::function<void()>> onChange_;
  std::shared_ptr<bool> alive_;  // main queue only
  const std::weak_ptr<bool> weak_;  // what the thread hands out
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DisplayWatch> watchX11Displays(std::function<void()> onChange) {
  return std::make_unique<X11DisplayWatch>(std::move(onChange));
}

}  // namespace platform
