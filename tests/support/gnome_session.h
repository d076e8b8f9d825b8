#pragma once
// The headless GNOME session of tests/e2e/gnome_session.py (mutter on Wayland with Xwayland, PipeWire, the
// desktop portals on a private bus), started once per test program and shared by its tests. While it lives,
// this process's environment points at it (session bus, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_*), so
// set it up before anything connects to a bus or a display.
#include <QString>
#include <map>
#include <string>
#include <sys/types.h>

class GnomeSession {
 public:
  // The program's one session, started on first use; ok() tells whether it came up.
  static GnomeSession& shared();
  ~GnomeSession();

  bool ok() const { return pid_ > 0 && !env_.empty(); }
  // A variable of the session ("WAYLAND_DISPLAY", ...).
  QString env(const std::string& key) const;
  // Runs tests/e2e/<script> with Debian's python3 in the session; returns the exit status and stdout.
  int runHelper(const QStringList& args, QString* out = nullptr, int timeoutMs = 30000) const;
  // Starts tests/e2e/<script> in the background, its stdout on *stdoutFd and, when stdinFd is given, its
  // stdin on a pipe the caller writes to (and closes); the caller reaps it.
  pid_t startHelper(const QStringList& args, int* stdoutFd, int* stdinFd = nullptr) const;

 private:
  GnomeSession();
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::map<std::string, std::string> env_;
};

// A virtual keyboard on the session's seat while this lives (gnome_session.py --seat-keyboard, a started
// remote-desktop session of mutter's own). Mutter 48 activates no window while the seat has no keyboard
// (mutter 43 does), so a window that needs the focus before any portal session exists maps inside one.
class SeatKeyboard {
 public:
  explicit SeatKeyboard(const GnomeSession& g);
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;
  // The keyboard is on the seat.
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ok_ = false;
};
