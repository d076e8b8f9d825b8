// The check that an On<Queue> function runs on its queue: quiet on the queue, fatal from anywhere else,
// on every kind of queue.
#include "base/queue_check.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "support/qt_app.h"

namespace {

using Runs = base::SerialQueue::Runs;

class QueueCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks fire in processes with other threads running: each death test runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    makeCoreApplicationIfNone();
  }
};

template <class F>
void onAnotherThread(F f) {
  std::thread t(f);
  t.join();
}

TEST_F(QueueCheck, PassesOnItsQueueAndAbortsElsewhere) {
  const struct {
    const char* name;
    Runs runs;
  } cases[] = {
      {"own thread", Runs::onOwnThread}, {"own event loop", Runs::onOwnEventLoop}, {"main queue", Runs::onMainQueue}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SerialQueue q("quillora.test.check", c.runs);
    bool ran = false;
    q.sync([&] {
      base::expectOnQueue(q, "stepOnCheckQueue");
      ran = true;
    });
    EXPECT_TRUE(ran);
    const char* message = "queue check: stepOnCheckQueue called off quillora\\.test\\.check";
    // From the thread that owns the queue, outside its tasks, and from a thread of no queue.
    EXPECT_DEATH(base::expectOnQueue(q, "stepOnCheckQueue"), message);
    EXPECT_DEATH(onAnotherThread([&] { base::expectOnQueue(q, "stepOnCheckQueue"); }), message);
    // From a task of another queue.
    base::SerialQueue other("quillora.test.other");
    EXPECT_DEATH(other.sync([&] { base::expectOnQueue(q, "stepOnCheckQueue"); }), message);
  }
}

TEST_F(QueueCheck, MainIsTheProcessFirstThread) {
  EXPECT_TRUE(base::onMainThread());
  base::expectOnMain("warpOnMain");  // returns
  base::SerialQueue worker("quillora.test.worker");
  bool onMain = true;
  worker.sync([&] { onMain = base::onMainThread(); });
  EXPECT_FALSE(onMain);
  EXPECT_DEATH(onAnotherThread([] { base::expectOnMain("warpOnMain"); }),
               "queue check: warpOnMain called off the main queue");
}

// A thread that installs a manual clock as the main queue runs that queue's tasks: while the clock is in
// force that thread is the main queue's, and the first thread is not.
TEST_F(QueueCheck, MainIsTheThreadThatInstalledTheMainQueue) {
  bool whileInstalled = false, afterwards = true, firstThreadMeanwhile = true;
  std::promise<void> installed, looked;
  std::thread worker([&] {
    {
      base::ScopedManualClock clock;
      whileInstalled = base::onMainThread();
      installed.set_value();
      looked.get_future().wait();
    }
    afterwards = base::onMainThread();
  });
  installed.get_future().wait();
  firstThreadMeanwhile = base::onMainThread();
  looked.set_value();
  worker.join();
  EXPECT_TRUE(whileInstalled);
  EXPECT_FALSE(firstThreadMeanwhile);
  EXPECT_FALSE(afterwards);
  EXPECT_TRUE(base::onMainThread());
}

// The macro the host's functions open with, in a build that compiles it in (the test command's builds).
class Stepper {
 public:
  void stepOnStepQueue() {
    QUILLORA_ON_QUEUE(queue);
    ++steps;
  }
  int steps = 0;
  base::SerialQueue queue{"quillora.test.step"};
};

TEST_F(QueueCheck, TheMacroChecksWhereTheHostCodeDoes) {
#if defined(QUILLORA_QUEUE_CHECKS)
  EXPECT_TRUE(base::queueChecksCompiledIn());
  Stepper s;
  s.queue.sync([&] { s.stepOnStepQueue(); });
  EXPECT_EQ(s.steps, 1);
  EXPECT_DEATH(s.stepOnStepQueue(), "queue check: stepOnStepQueue called off quillora\\.test\\.step");
#else
  EXPECT_FALSE(base::queueChecksCompiledIn());
  GTEST_SKIP() << "built without QUILLORA_QUEUE_CHECKS";
#endif
}

}  // namespace
