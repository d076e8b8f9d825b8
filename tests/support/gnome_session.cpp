#include "support/gnome_session.h"
#include "support/session_process.h"

#include <QByteArray>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using session_process::readLine;
using session_process::spawnPiped;

namespace {

const char* kPython = "/usr/bin/python3";

std::string scriptPath(const QString& name) {
  return std::string(QUILLORA_SOURCE_DIR) + "/tests/e2e/" + name.toStdString();
}

}  // namespace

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
  int out = -1;
  pid_ = spawnPiped({kPython, scriptPath(QStringLiteral("gnome_session.py")), "--serve"}, &out, &toChild_);
  if (pid_ <= 0) return;
  std::string line;
  bool complete = false;  // the empty line after the variables came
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

GnomeSession::~GnomeSession() {
  if (toChild_ >= 0) ::close(toChild_);  // the session ends when its standard input closes
  if (pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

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
  ok_ = pid_ > 0 && readLine(out_, line, 10000) && line == "ready";
}

SeatKeyboard::~SeatKeyboard() {
  if (in_ >= 0) ::close(in_);  // the helper stops its session when its standard input closes
  if (pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}
