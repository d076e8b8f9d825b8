#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

TEST(SerialQueue, RunsInOrderOnOneThreadAndDrainsOnDestruction) {
  std::vector<int> seen;
  std::thread::id tid;
  bool sameThread = true;
  {
    base::SerialQueue q("quillora.test");
    for (int i = 0; i < 1000; ++i)
      q.async([&, i] {
        if (i == 0) tid = std::this_thread::get_id();
        sameThread = sameThread && tid == std::this_thread::get_id();
        seen.push_back(i);
      });
    bool onQueue = false;
    q.sync([&] { onQueue = q.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    for (int i = 1000; i < 1100; ++i) q.async([&, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 1100u);
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(sameThread);
  EXPECT_NE(tid, std::this_thread::get_id());
}
