#include "support/gnome_session.h"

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

namespace {

const char* kPython = "/usr/bin/python3";

std::string scriptPath(const QString& name) {
  return std::string(QUILLORA_SOURCE_DIR) + "/tests/e2e/" + name.toStdString();
}

// Spawns argv with stdout on a pipe (returned in *outFd) and, when inFd is given, stdin on another.
pid_t spawnPiped(const std::vector<std::string>& args, int* outFd, int* inFd) {
  int out[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (inFd && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (inFd) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> argv;
  std::vector<std::string> keep = args;
  for (auto& a : keep) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (inFd) ::close(in[0]);
  if (r != 0) {
    ::close(out[0]);
    if (inFd) ::close(in[1]);
    return -1;
  }
  *outFd = out[0];
  if (inFd) *inFd = in[1];
  return pid;
}

// Reads one line (without its newline); false at the end of the stream or after timeoutMs.
bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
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
  std::vector<std::string> argv{kPython, scriptPath(args.value(0))};
  for (qsizetype i = 1; i < args.size(); ++i) argv.push_back(args[i].toStdString());
  return spawnPiped(argv, stdoutFd, stdinFd);
}

int GnomeSession::runHelper(const QStringList& args, QString* out, int timeoutMs) const {
  int fd = -1;
  const pid_t pid = startHelper(args, &fd);
  if (pid <= 0) return -1;
  std::string text, line;
  while (readLine(fd, line, timeoutMs)) text += line + "\n";
  ::close(fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = QString::fromStdString(text);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
