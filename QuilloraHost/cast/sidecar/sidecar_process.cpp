/*
 * Runs a child on two pipes with a watcher thread. spawn makes the pipes and an eventfd, starts
 * the child and then the thread, whose loop in watch polls for output, the child's end and the
 * eventfd. stopWatching writes to that eventfd to end the loop, then joins the thread.
 */
#include "cast/sidecar/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// Setting -1 makes a second close harmless, and poll skips a negative descriptor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool SidecarProcess::spawn(const std::string& exe, const std::vector<std::string>& argv, int stderrFd,
                           OnOutput onOutput, OnExit onExit, std::string& err) {
  int in[2], out[2];
  if (!platform::process::makePipe(in)) {
    err = errnoText("pipe", errno);
    return false;
  }
  if (!platform::process::makePipe(out)) {
    err = errnoText("pipe", errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    err = errnoText("eventfd", errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  const bool started = child_.start(exe, argv, {in[0], out[1], stderrFd}, err);
  ::close(in[0]);
  ::close(out[1]);
  if (!started) {
    closeFd(wake_);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  stdin_ = in[1];
  stdout_ = out[0];
  ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  // Stored before the thread starts, because watch calls them without a lock.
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
      // Empty for now. This relies on the non-blocking mode set in spawn: a blocking read would
      // keep the watcher from polling the others.
      if (n < 0 && errno == EAGAIN) return;
      closeFd(stdout_);  // end of output, or it broke
    }
  };
  while (!quit_) {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {child_.reaped() ? -1 : child_.pidfd(), POLLIN, 0}, {stdout_, POLLIN, 0}};
    // Ends only when both are done, since a descendant that inherited the output pipe can keep it
    // open after the child is gone.
    if (stdout_ < 0 && child_.reaped()) return;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;  // quit_
    if (fds[2].revents) drain();
    if (fds[1].revents) {
      // Whatever the child wrote before it ended is handled before its exit.
      drain();
      if (child_.reap(true)) onExit_();
    }
  }
}

void SidecarProcess::closeStdin() { closeFd(stdin_); }

void SidecarProcess::signal(int sig) { child_.signal(sig); }

// Must not be called from either callback, since the watcher thread cannot join itself. Once
// joined, a further call returns at the first check.
void SidecarProcess::stopWatching() {
  if (!watcher_.joinable()) return;
  quit_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  watcher_.join();
}

SidecarProcess::~SidecarProcess() {
  stopWatching();
  // The child (if it still runs) is killed and reaped by child_'s own destructor, after these.
  closeFd(wake_);
  closeFd(stdin_);
  closeFd(stdout_);
}
