#pragma once
// One child process with its standard input and output on pipes, watched by a thread of its own that reads
// the output and reaps the child through its pidfd, so the child is waited for even when nobody listens for
// its exit any more. Every descriptor here is close-on-exec.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

class SidecarProcess {
 public:
  using OnOutput = std::function<void(std::string chunk)>;
  using OnExit = std::function<void()>;

  SidecarProcess() = default;
  // Ends the child if it still runs (SIGKILL: whoever cared for a gentler end has had its chance) and
  // waits for it and for the watcher.
  ~SidecarProcess();
  SidecarProcess(const SidecarProcess&) = delete;
  SidecarProcess& operator=(const SidecarProcess&) = delete;

  // Starts exe with argv (argv[0] included) and this process's environment; the child's standard error
  // goes to stderrFd. onOutput gets each chunk of the child's standard output, onExit is called once after
  // the child was reaped and its output drained; both run on the watcher thread. False when the launch
  // failed; err says why.
  bool spawn(const std::string& exe, const std::vector<std::string>& argv, int stderrFd, OnOutput onOutput,
             OnExit onExit, std::string& err);

  // The write end of the child's standard input (-1 once closed); writes may block while the pipe is full.
  int stdinFd() const { return stdin_; }
  void closeStdin();

  // Sends sig through the pidfd, so a reused pid is never hit. Callable from any thread; a no-op once the
  // child was reaped.
  void signal(int sig);
  bool reaped() const { return child_.reaped(); }
  // The exit status once reaped (128 + the signal for a child killed by one); -1 before.
  int exitStatus() const { return child_.exitStatus(); }
  // The signal that ended the child, once reaped; 0 when it exited by itself (or before).
  int exitSignal() const { return child_.exitSignal(); }
  // Ends the watcher: no output or exit report comes after this returns. The destructor calls it too.
  void stopWatching();
  int pid() const { return child_.pid(); }

 private:
  void watch();
  platform::process::Child child_;  // first member: destroyed last, after the watcher stopped
  int stdin_ = -1;
  int stdout_ = -1;
  int wake_ = -1;  // eventfd: tells the watcher to quit
  std::atomic<bool> quit_{false};
  OnOutput onOutput_;
  OnExit onExit_;
  std::thread watcher_;
};
