#pragma once
// One Xlib connection, owned by one thread. Every backend opens its own: Xlib connections are not shared
// between threads here. Opening one installs process-wide handlers so that an X error is recorded instead
// of ending the process, and a lost server marks the connection dead instead of calling exit().
#include <X11/Xlib.h>

#include <atomic>

namespace platform::x11 {

class Connection {
 public:
  // Opens the display named by $DISPLAY (or `name`); check ok().
  explicit Connection(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return dpy_; }
  // False when the open failed or the server went away.
  bool ok() const;
  // The last X error code seen on this connection since the previous call (0 for none); syncs first.
  int takeError();

 private:
  ::Display* dpy_ = nullptr;
};

}  // namespace platform::x11
