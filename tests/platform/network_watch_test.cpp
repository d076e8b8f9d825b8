// The netlink watch against the kernel, in a network namespace of the test's own: bringing its loopback
// interface up is a link change the watch must report, and destroying the watch ends its thread.
#include "platform/network_watch.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Sets IFF_UP on the calling thread's loopback interface.
bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

TEST(NetlinkNetworkWatch, ReportsAtStartAndAfterALinkChange) {
  std::atomic<int> reports{0};
  std::atomic<bool> sawLoopbackAsUsable{false};
  bool isolated = false, changed = false, second = false;
  // The namespace belongs to this thread alone (and the watch's thread, which it starts), not to the
  // test program's other threads.
  std::thread([&] {
    isolated = ::unshare(CLONE_NEWNET) == 0;
    if (!isolated) return;
    auto watch = platform::makeNetworkWatch(QStringLiteral("test.netwatch"));
    watch->start([&](const platform::NetworkSummary& s) {
      if (s.satisfied) sawLoopbackAsUsable = true;
      ++reports;
    });
    if (!waitFor([&] { return reports >= 1; }, {.limit = 10s})) return;
    // The first report comes after the watch's socket is bound, so the change below cannot go unseen.
    changed = bringLoopbackUp();
    second = waitFor([&] { return reports >= 2; }, {.limit = 10s});
  }).join();
  if (!isolated) GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_TRUE(changed);
  EXPECT_TRUE(second);
  // A loopback interface alone is no usable network.
  EXPECT_FALSE(sawLoopbackAsUsable);
}

}  // namespace
