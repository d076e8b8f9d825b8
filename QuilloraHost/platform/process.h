#pragma once
// Every child process the host starts goes through here, in one of three ways: run and wait with a time
// limit, spawn supervised (the caller holds a handle and reaps it), or spawn detached (re-parented to init,
// nothing of ours waits for it). In each the child gets only its standard descriptors: every other one of
// this process is closed in the child, whether or not it was opened close-on-exec. The child starts with
// the default SIGPIPE (the host ignores it) and an empty signal mask, whatever thread starts it.
//
// Programs are named by absolute path: no PATH search happens here, so the caller decides what runs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace platform::process {

// A child's standard descriptors: kDevNull is /dev/null, any other the descriptor of this process the child
// gets in that place (STDERR_FILENO passes this process's own).
constexpr int kDevNull = -1;
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

struct RunResult {
  bool started = false;
  bool timedOut = false;  // the time limit passed and the child was killed
  int exitCode = -1;      // its exit code when it exited by itself; -1 otherwise
  int signal = 0;         // the signal that ended it, 0 when it exited
  std::string output;     // its standard output when asked for
  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Runs exe with argv (argv[0] included) and waits at most limit; a child still running then is killed
// (SIGKILL) and reaped. With captureOutput its standard output is collected, else it goes to /dev/null;
// standard input and error are /dev/null.
RunResult run(const std::string& exe, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              bool captureOutput = false);

// Starts exe in a session of its own as a grandchild that init reaps; returns once the exec succeeded or
// failed (true when it succeeded).
bool spawnDetached(const std::string& exe, const std::vector<std::string>& argv, Stdio stdio = {});

// A child this process supervises through a pidfd, so a reused pid is never hit. Destroying a Child that was
// not reaped kills it (SIGKILL) and waits for it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts exe with argv (argv[0] included) and this process's environment on the given descriptors. False
  // when it could not start; err says why.
  bool start(const std::string& exe, const std::vector<std::string>& argv, Stdio stdio, std::string& err);

  pid_t pid() const { return pid_; }
  // Readable once the child has ended: poll it, then reap().
  int pidfd() const { return pidfd_; }
  // Callable from any thread; a no-op once reaped.
  void signal(int sig);
  // Waits for the child to end (or, without block, only looks) and records how. True once reaped.
  bool reap(bool block);
  bool reaped() const { return reaped_; }
  // The exit status once reaped (128 + the signal for a child killed by one); -1 before.
  int exitStatus() const { return status_; }
  // The signal that ended the child, once reaped; 0 when it exited by itself (or before).
  int exitSignal() const { return signal_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::atomic<bool> reaped_{false};
  std::atomic<int> status_{-1};
  std::atomic<int> signal_{0};
};

// A pipe whose ends are close-on-exec and above 0-2 (so they can never stand for a standard descriptor).
bool makePipe(int fds[2]);

// A handle on an existing process that stays with it even if its pid is reused; -1 when there is none.
int openPidfd(pid_t pid);
// Sends sig through a pidfd; true when it was sent.
bool signalPidfd(int pidfd, int sig);

}  // namespace platform::process
