/*
 * Starts child programs with posix_spawn and talks to them over pipes. startScript() turns a
 * script name into a python3 command line for spawnPiped(); runScript() and startSession() build
 * on it and take the output through readLine(). runScript() reaps its child itself, while a child
 * from startSession() stays up until endChild() closes its input and waits for it.
 */
#include "support/session_process.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace session_process {

pid_t spawnPiped(const std::vector<std::string>& args, int* outFd, int* inFd) {
  int out[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (inFd && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps just
  // its standard descriptors and not the parent's ends.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (inFd) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> argv;
  // argv needs writable char pointers, which point into these copies; keep must therefore stay
  // unchanged until the spawn.
  std::vector<std::string> keep = args;
  for (auto& a : keep) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a path.
  const int r = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // While the parent held the child's ends open, it would not see the end of the output when the
  // child exits.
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

bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts anew for each byte, so it limits silence rather than the whole line.
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

pid_t startScript(const QStringList& args, int* stdoutFd, int* stdinFd) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(QUILLORA_SOURCE_DIR) + "/tests/e2e/" + args.value(0).toStdString()};
  for (qsizetype i = 1; i < args.size(); ++i) argv.push_back(args[i].toStdString());
  return spawnPiped(argv, stdoutFd, stdinFd);
}

int runScript(const QStringList& args, QString* out, int timeoutMs) {
  int fd = -1;
  const pid_t pid = startScript(args, &fd, nullptr);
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

pid_t startSession(const QStringList& args, int* toChild, std::map<std::string, std::string>* env) {
  int out = -1;
  const pid_t pid = startScript(args, &out, toChild);
  if (pid <= 0) return pid;
  std::string line;
  bool complete = false;  // the empty line after the variables came
  while (readLine(out, line, 60000)) {
    if (line.empty()) {
      complete = true;
      break;
    }
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; a line without one is ignored.
    const auto eq = line.find('=');
    if (eq != std::string::npos) (*env)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ::close(out);
  if (complete && !env->empty()) {
    for (const auto& [k, v] : *env) ::setenv(k.c_str(), v.c_str(), 1);
  } else {
    env->clear();
  }
  // The pid is returned even when *env was cleared, so the caller still has to pass it to
  // endChild().
  return pid;
}

void endChild(pid_t pid, int fd) {
  // Closing comes before waiting: a child that runs until its input ends would otherwise keep
  // waitpid() blocked.
  if (fd >= 0) ::close(fd);
  if (pid > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace session_process
