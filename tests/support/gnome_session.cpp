#include "support/gnome_session.h"

#include <QStringList>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "support/session_process.h"

GnomeSession& GnomeSession::shared() {
  static GnomeSession* one = new GnomeSession();
  // Ended when the program exits, after every test: the session's processes must not outlive it.
  static const bool registered = [] {
    std::atexit([] { delete one; });
    return true;
  }();
  (void)registered;
  return *one;
}

GnomeSession::GnomeSession() {
  pid_ =
      session_process::startSession({QStringLiteral("gnome_session.py"), QStringLiteral("--serve")}, &toChild_, &env_);
}

// The session ends when its standard input closes.
GnomeSession::~GnomeSession() { session_process::endChild(pid_, toChild_); }

QString GnomeSession::env(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? QString() : QString::fromStdString(it->second);
}

pid_t GnomeSession::startHelper(const QStringList& args, int* stdoutFd, int* stdinFd) const {
  return session_process::startScript(args, stdoutFd, stdinFd);
}

int GnomeSession::runHelper(const QStringList& args, QString* out, int timeoutMs) const {
  return session_process::runScript(args, out, timeoutMs);
}

SeatKeyboard::SeatKeyboard(const GnomeSession& g) {
  pid_ = g.startHelper({QStringLiteral("gnome_session.py"), QStringLiteral("--seat-keyboard")}, &out_, &in_);
  std::string line;
  ok_ = pid_ > 0 && session_process::readLine(out_, line, 10000) && line == "ready";
}

SeatKeyboard::~SeatKeyboard() {
  session_process::endChild(pid_, in_);  // the helper stops its session when its standard input closes
  if (out_ >= 0) ::close(out_);
}
