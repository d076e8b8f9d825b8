#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace platform::process {

namespace {

std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// How a waitid() answer ended the child: {exit status as a shell reports it, signal}.
void recordExit(const siginfo_t& info, std::atomic<int>& status, std::atomic<int>& sig) {
  const bool exited = info.si_code == CLD_EXITED;
  sig = exited ? 0 : info.si_status;
  status = exited ? info.si_status : 128 + info.si_status;
}

// posix_spawn with the standard descriptors placed, everything above them closed, SIGPIPE back to its
// default (ignored signals survive exec) and an empty mask. 0 or the error.
int spawnWith(pid_t& pid, const std::string& exe, const std::vector<std::string>& argv, const Stdio& stdio) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    // A descriptor this process does not have open (a host started with its output closed) is /dev/null.
    if (fds[target] == kDevNull || ::fcntl(fds[target], F_GETFD) < 0)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, fds[target], target);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto args = argvOf(argv);
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int closeRange(unsigned first, unsigned last) { return int(::syscall(SYS_close_range, first, last, 0)); }

}  // namespace

bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int hi = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    ::close(fds[i]);
    fds[i] = hi;
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  return false;
}

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called as system calls.
int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
bool signalPidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

bool Child::start(const std::string& exe, const std::vector<std::string>& argv, Stdio stdio, std::string& err) {
  pid_t pid = -1;
  const int rc = spawnWith(pid, exe, argv, stdio);
  if (rc != 0) {
    err = errnoText("posix_spawn", rc);
    return false;
  }
  // Until the child is waited for it stays a zombie, so its pidfd can always be opened.
  const int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    err = errnoText("pidfd_open", errno);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  pid_ = pid;
  pidfd_ = pidfd;
  return true;
}

void Child::signal(int sig) {
  if (pidfd_ >= 0 && !reaped_) signalPidfd(pidfd_, sig);
}

bool Child::reap(bool block) {
  if (reaped_ || pidfd_ < 0) return reaped_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG)) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {  // someone else reaped it: nothing is left to wait for
      reaped_ = true;
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;  // WNOHANG and still running
  recordExit(info, status_, signal_);
  reaped_ = true;
  return true;
}

Child::~Child() {
  if (pidfd_ >= 0 && !reaped_) {
    signalPidfd(pidfd_, SIGKILL);
    reap(true);
  }
  closeFd(pidfd_);
}

RunResult run(const std::string& exe, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              bool captureOutput) {
  RunResult r;
  int out[2] = {-1, -1};
  if (captureOutput && !makePipe(out)) return r;
  Child child;
  std::string err;
  r.started = child.start(exe, argv, Stdio{kDevNull, captureOutput ? out[1] : kDevNull, kDevNull}, err);
  closeFd(out[1]);
  if (!r.started) {
    closeFd(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!child.reaped()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      child.signal(SIGKILL);
      child.reap(true);
      break;
    }
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {out[0], POLLIN, 0}};
    const int timeout = int(std::min<long long>(left.count() + 1, INT_MAX));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      child.signal(SIGKILL);
      child.reap(true);
      r.timedOut = true;
      break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) r.output.append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) closeFd(out[0]);
    }
    if (fds[0].revents) child.reap(true);
  }
  // What the child wrote before it ended, unless a descendant still holds the pipe open.
  if (out[0] >= 0 && !r.timedOut) {
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  closeFd(out[0]);
  if (!r.timedOut) {
    r.signal = child.exitSignal();
    r.exitCode = r.signal == 0 ? child.exitStatus() : -1;
  } else {
    r.signal = SIGKILL;
  }
  return r;
}

bool spawnDetached(const std::string& exe, const std::vector<std::string>& argv, Stdio stdio) {
  // Everything the children need is made here: between fork and exec only async-signal-safe calls, as
  // other threads may hold locks.
  auto args = argvOf(argv);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;
  int report[2];
  if (!makePipe(report)) {
    ::close(devNull);
    return false;
  }
  const int fds[3] = {stdio.in == kDevNull ? devNull : stdio.in, stdio.out == kDevNull ? devNull : stdio.out,
                      stdio.err == kDevNull ? devNull : stdio.err};
  // The middle child exits at once and is reaped here; the grandchild is re-parented to init, so no thread
  // waits for it and no zombie is left. A report pipe closed by a successful exec tells its fate.
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand > 0 ? 0 : 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Each standard descriptor is first lifted above the others' places, so one cannot overwrite another.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
      lifted[i] = ::fcntl(fds[i], F_DUPFD, 3);
      if (lifted[i] < 0) lifted[i] = ::fcntl(devNull, F_DUPFD, 3);  // not open here: /dev/null
    }
    for (int i = 0; i < 3; ++i)
      if (lifted[i] < 0 || ::dup2(lifted[i], i) < 0) ::_exit(127);
    // All but the report pipe's write end (close-on-exec) go.
    const unsigned keep = unsigned(report[1]);
    closeRange(3, keep - 1);
    closeRange(keep + 1, UINT_MAX);
    ::execve(exe.c_str(), args.data(), environ);
    const int e = errno;
    [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(devNull);
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    return false;
  }
  int st = 0;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && n == 0;
}

}  // namespace platform::process
