#include "support/sway_session.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/session_process.h"

using session_process::readLine;
using session_process::spawnPiped;

namespace {

const char* kPython = "/usr/bin/python3";

std::string scriptPath(const QString& name) {
  return std::string(QUILLORA_SOURCE_DIR) + "/tests/e2e/" + name.toStdString();
}

}  // namespace

SwaySession& SwaySession::shared() {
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
  int out = -1;
  pid_ = spawnPiped({kPython, scriptPath(QStringLiteral("sway_session.py")), "--serve"}, &out, &toChild_);
  if (pid_ <= 0) return;
  std::string line;
  bool complete = false;
  while (readLine(out, line, 60000)) {
    if (line.empty()) {
      complete = true;
      break;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ::close(out);
  if (complete && !env_.empty()) {
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
  } else {
    env_.clear();
  }
}

SwaySession::~SwaySession() {
  if (toChild_ >= 0) ::close(toChild_);  // the session ends when its standard input closes
  if (pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

QString SwaySession::env(const std::string& key) const {
  auto it = env_.find(key);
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
