#include "cast/sidecar/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called as system calls.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// A pipe whose ends are close-on-exec and above 0-2, so the child's dup2 onto 0-2 always clears the flag.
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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool SidecarProcess::spawn(const std::string& exe, const std::vector<std::string>& argv, int stderrFd,
                           OnOutput onOutput, OnExit onExit, std::string& err) {
  int in[2], out[2];
  if (!makePipe(in)) {
    err = errnoText("pipe", errno);
    return false;
  }
  if (!makePipe(out)) {
    err = errnoText("pipe", errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, stderrFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The host ignores SIGPIPE, and ignored signals survive exec: give the child the default back, and an
  // empty mask whatever thread spawns it.
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    err = errnoText("posix_spawn", rc);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  // Until the child is waited for it stays a zombie, so its pidfd can always be opened.
  pidfd_ = pidfdOpen(pid);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pidfd_ < 0 || wake_ < 0) {
    err = errnoText("pidfd_open", errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reaped_ = true;
    closeFd(pidfd_);
    closeFd(wake_);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  stdin_ = in[1];
  stdout_ = out[0];
  ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  onOutput_ = std::move(onOutput);
  onExit_ = std::move(onExit);
  watcher_ = std::thread([this] { watch(); });
  return true;
}

void SidecarProcess::watch() {
  char buf[65536];
  auto drain = [&] {
    while (stdout_ >= 0) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n > 0) {
        onOutput_(std::string(buf, size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      closeFd(stdout_);  // end of output, or it broke
    }
  };
  while (!quit_) {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {reaped_ ? -1 : pidfd_, POLLIN, 0}, {stdout_, POLLIN, 0}};
    if (stdout_ < 0 && reaped_) return;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;  // quit_
    if (fds[2].revents) drain();
    if (fds[1].revents) {
      // Whatever the child wrote before it ended is handled before its exit.
      drain();
      siginfo_t info{};
      if (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED) == 0 || errno == ECHILD) {
        const bool exited = info.si_code == CLD_EXITED;
        signal_ = exited ? 0 : info.si_status;
        status_ = exited ? info.si_status : 128 + info.si_status;
        reaped_ = true;
        onExit_();
      }
    }
  }
}

void SidecarProcess::closeStdin() { closeFd(stdin_); }

void SidecarProcess::signal(int sig) {
  if (pidfd_ >= 0 && !reaped_) pidfdSendSignal(pidfd_, sig);
}

void SidecarProcess::stopWatching() {
  if (!watcher_.joinable()) return;
  quit_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  watcher_.join();
}

SidecarProcess::~SidecarProcess() {
  stopWatching();
  if (pidfd_ >= 0 && !reaped_) {
    pidfdSendSignal(pidfd_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  closeFd(pidfd_);
  closeFd(wake_);
  closeFd(stdin_);
  closeFd(stdout_);
}
