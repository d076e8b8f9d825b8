/*
 * Runs a body on its own thread, where wait() blocks until a descriptor is readable, closed or the
 * watch is stopping. The body must return on stopping, because the destructor signals an eventfd
 * and then joins the thread. If the eventfd can't be created, the body never runs.
 */
#include "platform/linux/descriptor_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

DescriptorWatch::DescriptorWatch(const std::string& name, std::function<void(DescriptorWatch&)> body)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) return;
  thread_ = std::thread([this, body = std::move(body)] { body(*this); });
  // Linux allows 16 bytes for a thread name, terminator included, and refuses longer ones.
  if (!name.empty()) pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

DescriptorWatch::~DescriptorWatch() {
  if (thread_.joinable()) {
    // The counter stays non-zero, so every later wait() returns at once as well.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

DescriptorWatch::Woken DescriptorWatch::wait(int fd) {
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Woken::stopping;
    }
    if (fds[0].revents) return Woken::stopping;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return Woken::closed;
    if (fds[1].revents & POLLIN) return Woken::readable;
  }
}

}  // namespace platform
