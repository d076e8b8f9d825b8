#pragma once
// Which processes show windows on the X display. On a Wayland session the X display is the compositor's
// Xwayland: an application with a window there is an X client, and what it reports in screen coordinates
// is in the X screen's coordinates, which are the desktop's global points. A native Wayland application
// has no such window: it cannot know where the compositor put its window, so its "screen" coordinates are
// relative to that window.
//
// A process is recognised by the _NET_WM_PID its windows carry (managed windows and override-redirect
// ones); one that sets none counts as not showing an X window. One thread only, with its own connection.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

namespace platform::x11 {

class Connection;

class WindowOwners {
 public:
  WindowOwners();
  ~WindowOwners();
  WindowOwners(const WindowOwners&) = delete;
  WindowOwners& operator=(const WindowOwners&) = delete;

  // Whether `pid` shows a window on the X display; nullopt when the display cannot be reached.
  std::optional<bool> showsWindow(pid_t pid);

 private:
  bool load();

  std::unique_ptr<Connection> conn_;
  std::unordered_set<pid_t> pids_;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;
};

}  // namespace platform::x11
