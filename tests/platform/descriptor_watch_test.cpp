// The watched-descriptor thread: what wakes its wait, and that destroying the watch ends a thread that is
// asleep on a descriptor nothing will ever write to.
#include "platform/linux/descriptor_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::DescriptorWatch;
using Woken = DescriptorWatch::Woken;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

TEST(DescriptorWatch, EachWakeIsReportedForWhatCausedIt) {
  struct Case {
    const char* what;
    std::function<void(Pipe&)> poke;  // empty: the watch is destroyed while its body waits
    Woken expected;
  };
  const Case cases[] = {
      {"a byte to read", [](Pipe& p) { ASSERT_EQ(::write(p.fd[1], "x", 1), 1); }, Woken::readable},
      {"the writer closed", [](Pipe& p) { p.closeWriter(); }, Woken::closed},
      {"the watch destroyed", nullptr, Woken::stopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    std::promise<Woken> first;
    std::promise<Woken> last;
    auto watch = std::make_unique<DescriptorWatch>("", [&](DescriptorWatch& w) {
      first.set_value(w.wait(pipe.fd[0]));
      // A negative descriptor waits for the end alone.
      last.set_value(w.wait(-1));
    });
    auto seen = first.get_future();
    if (c.poke) {
      c.poke(pipe);
      ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    } else {
      EXPECT_EQ(seen.wait_for(100ms), std::future_status::timeout);
    }
    watch.reset();
    EXPECT_EQ(seen.get(), c.expected);
    EXPECT_EQ(last.get_future().get(), Woken::stopping);
  }
}

TEST(DescriptorWatch, WaitsAgainUntilTheBodyHasReadEverything) {
  Pipe pipe;
  std::promise<std::string> read;
  DescriptorWatch watch("", [&](DescriptorWatch& w) {
    std::string text;
    while (text.size() < 3 && w.wait(pipe.fd[0]) == Woken::readable) {
      char c;
      if (::read(pipe.fd[0], &c, 1) == 1) text += c;  // one byte per wake: the rest wakes it again
    }
    read.set_value(text);
  });
  ASSERT_EQ(::write(pipe.fd[1], "abc", 3), 3);
  auto text = read.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get(), "abc");
}

TEST(DescriptorWatch, NamesItsThread) {
  std::promise<std::string> name;
  {
    DescriptorWatch watch("quillora.watch.long-name", [&](DescriptorWatch& w) {
      w.wait(-1);  // by now the name is set
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name.set_value(buf);
    });
  }
  EXPECT_EQ(name.get_future().get(), "quillora.watch.");
}

}  // namespace
