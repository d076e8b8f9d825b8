#pragma once
// The GTK4 observer window (tests/e2e/wayland_observer.py) of a test program's GNOME session: one for the
// program, mapped before any input (mutter does not focus a window that maps after input it saw, and the
// consent dialog hands the focus back to it when it closes). It paints known colours for the capture tests.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/gnome_session.h"

// The GTK4 observer window, read line by line.
class Observer {
 public:
  // Any test session with startHelper (GnomeSession, SwaySession).
  template <class Session>
  explicit Observer(Session& g) {
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    char wire[] = "/tmp/quillora-observer-wire-XXXXXX";
    if (const int fd = ::mkstemp(wire); fd >= 0) {
      ::close(fd);
      wire_ = wire;
      ::setenv("QUILLORA_OBSERVER_WIRE", wire, 1);
    }
    // Its standard input stays open while it lives: the window closes at its end.
    pid_ = g.startHelper({QStringLiteral("wayland_observer.py")}, &fd_, &in_);
    ::unsetenv("QUILLORA_OBSERVER_WIRE");
  }
  // The size of the window's Wayland traffic so far (WAYLAND_DEBUG lines), to read on from.
  size_t wireSize() const {
    std::ifstream f(wire_, std::ios::binary | std::ios::ate);
    return f ? size_t(f.tellg()) : 0;
  }
  // Whether the window's connection received a line matching `re` after byte `from` of its traffic.
  bool wireHas(const std::regex& re, size_t from) const {
    std::ifstream f(wire_, std::ios::binary);
    f.seekg(std::streamoff(from));
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return std::regex_search(text, re);
  }
  // A command line on its standard input ("animate 1", ...).
  void command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), ssize_t(l.size()));
  }
  ~Observer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (in_ >= 0) ::close(in_);
    if (!wire_.empty()) ::unlink(wire_.c_str());
  }
  // Waits for a line that starts with `prefix`, running Qt's events meanwhile; the lines read go to seen.
  bool waitFor(const std::string& prefix, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        seen.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (seen.back().rfind(prefix, 0) == 0) return true;
      }
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string pending_;
  std::string wire_;
};

inline Observer& sharedObserver(GnomeSession& g) {
  static Observer* one = [&g] {
    auto* o = new Observer(g);
    EXPECT_TRUE(o->waitFor("ready", 20000));
    return o;
  }();
  return *one;
}
