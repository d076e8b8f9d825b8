#pragma once
// A thread of its own that sleeps in poll() on one descriptor and on a wake descriptor of the watch's, so
// destroying the watch ends the thread at once, whatever it was waiting for. The body reads and reports as
// it likes between waits and returns when wait() says the watch is stopping (or when it gives up).
#include <functional>
#include <string>
#include <thread>

namespace platform {

class DescriptorWatch {
 public:
  enum class Woken {
    readable,  // the descriptor has something to read
    closed,    // it reported an error or a hang-up (possibly with data still to read)
    stopping,  // the watch is being destroyed, or poll() failed: the body should return
  };

  // Runs body on a new thread, named `name` unless it is empty (the first 15 characters). Without a wake
  // descriptor the body never starts: a thread that could not be woken would hold up the destructor.
  DescriptorWatch(const std::string& name, std::function<void(DescriptorWatch&)> body);
  // Wakes the body's wait and joins the thread. Not from the body itself.
  ~DescriptorWatch();
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  // On the watch's thread: sleeps until `fd` wakes it or the watch stops. A negative fd waits for the stop.
  Woken wait(int fd);

 private:
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace platform
