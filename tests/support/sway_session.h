#pragma once
// The headless sway session of tests/e2e/sway_session.py (sway on the headless backend with the pixman
// renderer, Xwayland, a private bus), started once per test program and shared by its tests. While it lives,
// this process's environment points at it (session bus, WAYLAND_DISPLAY, DISPLAY, SWAYSOCK, XDG_*), so set it
// up before anything connects to a bus or a display.
#include <QString>
#include <QStringList>
#include <map>
#include <string>
#include <sys/types.h>

class SwaySession {
 public:
  // The program's one session, started on first use with one output of 1280x720; ok() tells whether it came up.
  static SwaySession& shared();
  ~SwaySession();

  bool ok() const { return pid_ > 0 && !env_.empty(); }
  QString env(const std::string& key) const;
  // One sway command (swaymsg), e.g. {"output", "HEADLESS-1", "scale", "2"}; true when sway did it.
  bool msg(const QStringList& command, QString* out = nullptr) const;
  // Runs tests/e2e/<script> with Debian's python3 in the session; returns the exit status and stdout.
  int runHelper(const QStringList& args, QString* out = nullptr, int timeoutMs = 30000) const;
  // Starts tests/e2e/<script> in the background (see GnomeSession::startHelper).
  pid_t startHelper(const QStringList& args, int* stdoutFd, int* stdinFd = nullptr) const;

 private:
  SwaySession();
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::map<std::string, std::string> env_;
};
