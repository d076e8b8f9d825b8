/*
 * Keeps one sway session per program, run by a helper script that startSession() launches and
 * endChild() ends. The constructor stores the script's pid, the pipe to its input and the
 * variables it printed; msg() goes through runHelper(), which like startHelper() passes its
 * arguments on to session_process.
 */
#include "support/sway_session.h"

#include <cstdlib>

#include "support/session_process.h"

SwaySession& SwaySession::shared() {
  // Held by pointer so that the exit handler below decides when the destructor runs.
  static SwaySession* one = new SwaySession();
  // Ended when the program exits, after every test: the session's processes must not outlive it.
  static const bool registered = [] {
    std::atexit([] { delete one; });
    return true;
  }();
  (void)registered;
  return *one;
}

SwaySession::SwaySession() {
  // Blocks until the script has printed its variables, ended or gone silent.
  pid_ =
      session_process::startSession({QStringLiteral("sway_session.py"), QStringLiteral("--serve")}, &toChild_, &env_);
}

// The session ends when its standard input closes.
SwaySession::~SwaySession() { session_process::endChild(pid_, toChild_); }

QString SwaySession::env(const std::string& key) const {
  auto it = env_.find(key);
  // An unknown key gives a null QString.
  return it == env_.end() ? QString() : QString::fromStdString(it->second);
}

bool SwaySession::msg(const QStringList& command, QString* out) const {
  return runHelper(QStringList{QStringLiteral("sway_session.py"), QStringLiteral("--msg")} + command, out) == 0;
}

pid_t SwaySession::startHelper(const QStringList& args, int* stdoutFd, int* stdinFd) const {
  return session_process::startScript(args, stdoutFd, stdinFd);
}

int SwaySession::runHelper(const QStringList& args, QString* out, int timeoutMs) const {
  return session_process::runScript(args, out, timeoutMs);
}
