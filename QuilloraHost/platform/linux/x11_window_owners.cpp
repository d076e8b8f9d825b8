#include "platform/linux/x11_window_owners.h"

#include <X11/Xatom.h>

#include <vector>

#include "platform/linux/x11_connection.h"

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
// An X application does not become a Wayland one: a process found stays found this long.
constexpr auto kFoundMaxAge = std::chrono::seconds(2);
// A process not found is looked for again, so that a window that just mapped is seen; at most this often.
constexpr auto kMissMaxAge = std::chrono::milliseconds(100);

std::vector<Window> windowList(::Display* d, Window w, Atom prop) {
  std::vector<Window> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data && type == XA_WINDOW && format == 32) {
    const auto* ws = reinterpret_cast<const unsigned long*>(data);  // Xlib hands 32-bit items as longs
    out.assign(ws, ws + n);
  }
  if (data) XFree(data);
  return out;
}

std::optional<pid_t> windowPid(::Display* d, Window w, Atom prop) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success && data &&
      type == XA_CARDINAL && format == 32 && n == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

}  // namespace

WindowOwners::WindowOwners() = default;
WindowOwners::~WindowOwners() = default;

std::optional<bool> WindowOwners::showsWindow(pid_t pid) {
  const auto age = loadedAt_ ? Clock::now() - *loadedAt_ : Clock::duration::max();
  const bool found = pids_.count(pid) != 0;
  if ((found && age > kFoundMaxAge) || (!found && age > kMissMaxAge)) {
    if (!load()) return std::nullopt;
  }
  return pids_.count(pid) != 0;
}

bool WindowOwners::load() {
  loadedAt_ = Clock::now();
  pids_.clear();
  if (!conn_ || !conn_->ok()) conn_ = std::make_unique<Connection>();
  if (!conn_->ok()) return false;
  ::Display* d = conn_->get();
  const Window root = DefaultRootWindow(d);
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  // Managed windows (inside the window manager's frames) and the root's own children, which include the
  // override-redirect windows (menus, popups, overlays) that no list names.
  std::vector<Window> windows = windowList(d, root, clientList);
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &rootRet, &parent, &children, &n) && children) {
    windows.insert(windows.end(), children, children + n);
    XFree(children);
  }
  for (Window w : windows)
    if (auto p = windowPid(d, w, wmPid)) pids_.insert(*p);
  conn_->takeError();  // a window that went away meanwhile is no fault
  return true;
}

}  // namespace platform::x11
