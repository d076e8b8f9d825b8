#include "base/serial_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/qt_app.h"

using base::Duration;
using base::SerialQueue;
using base::Timer;
using Runs = SerialQueue::Runs;
using Log = std::vector<std::string>;
using namespace std::chrono_literals;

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

namespace {

// The same behaviour on a queue's own thread and on its own event loop (real time), and on the main queue
// (the manual clock).
class SerialQueueDelays : public ::testing::TestWithParam<Runs> {
 protected:
  static void SetUpTestSuite() { makeCoreApplicationIfNone(); }
  bool onMain() const { return GetParam() == Runs::onMainQueue; }
  // Lets `d` go by for the queue: the manual clock moves on, or a real thread runs a task due after `d`.
  void pass(Duration d) {
    if (onMain()) {
      mc.clock.advance(d);
      return;
    }
    std::promise<void> passed;
    Timer t = q->after(d, [&] { passed.set_value(); });
    passed.get_future().wait();
  }
  base::Task note(std::string what) {
    return [this, what] {
      std::lock_guard lk(mu);
      log.push_back(what);
      at.push_back(base::toSeconds(raw->now()) * 1000);
    };
  }
  Log seen() {
    std::lock_guard lk(mu);
    return log;
  }

  base::ScopedManualClock mc;
  std::mutex mu;
  Log log;
  std::vector<double> at;  // milliseconds on the queue's clock
  std::unique_ptr<SerialQueue> q = std::make_unique<SerialQueue>("quillora.test", GetParam());
  SerialQueue* const raw = q.get();  // for tasks that run while q is being reset
};

}  // namespace

TEST_P(SerialQueueDelays, RunInDeadlineOrderAfterQueuedWorkUnlessCancelled) {
  const double start = base::toSeconds(q->now()) * 1000;
  q->async(note("queued"));
  Timer z = q->after(Duration(0), note("z0"));
  Timer neg = q->after(-5s, note("negative"));  // counts as 0, after z0
  if (onMain()) {
    EXPECT_TRUE(seen().empty());  // never inline
  }
  Timer a = q->after(30ms, note("a30"));
  Timer b = q->after(10ms, note("b10"));
  Timer c = q->after(10ms, note("c10"));
  Timer x = q->after(20ms, note("cancelled"));
  x.cancel();
  { Timer y = q->after(20ms, note("handle dropped")); }
  EXPECT_TRUE(a.active());
  pass(40ms);
  EXPECT_EQ(seen(), (Log{"queued", "z0", "negative", "b10", "c10", "a30"}));
  EXPECT_FALSE(a.active());  // fired
  EXPECT_FALSE(x.active());
  if (onMain()) {
    std::lock_guard lk(mu);
    EXPECT_EQ(at, (std::vector<double>{start, start, start, start + 10, start + 10, start + 30}));
  }
}

TEST_P(SerialQueueDelays, RepeatingRunsUntilCancelledFromTheQueue) {
  std::mutex m;
  Timer rep;
  int runs = 0;
  std::promise<void> third;
  {
    std::lock_guard lk(m);
    rep = q->repeating(15ms, 10ms, [&, n = note("tick")] {
      n();
      std::lock_guard lk2(m);
      if (++runs != 3) return;
      rep.cancel();  // on the queue: no fourth run
      third.set_value();
    });
  }
  if (onMain()) {
    mc.clock.advance(100ms);
  } else {
    third.get_future().wait();
  }
  pass(30ms);
  EXPECT_EQ(seen(), (Log{"tick", "tick", "tick"}));
  std::lock_guard lk(m);
  EXPECT_FALSE(rep.active());
  if (onMain()) {
    std::lock_guard lk2(mu);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_DOUBLE_EQ(at[1] - at[0], 10);
    EXPECT_DOUBLE_EQ(at[2] - at[1], 10);
  }
}

TEST_P(SerialQueueDelays, DestructionRunsQueuedTasksAndDropsDelayedOnes) {
  Timer late = q->after(60s, note("late"));
  Timer rep = q->repeating(60s, 1s, note("repeating"));
  q->async(note("queued"));
  q->async([this] { raw->async(note("queued by a queued task")); });
  q.reset();
  EXPECT_EQ(log, (Log{"queued", "queued by a queued task"}));
  EXPECT_FALSE(late.active());
  EXPECT_FALSE(rep.active());
  if (onMain()) {
    mc.clock.advance(120s);  // nothing of the queue is left to run
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(mc.clock.pendingTimers(), 0u);
  }
}

TEST_P(SerialQueueDelays, FinishDropsWhatWaitsRunsTheLastTaskAndEndsTheQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;
  if (!onMain()) {
    // Holds the queue busy until finish() has dropped what waits, which shows as delays being refused.
    q->async([released] { released.wait(); });
    releaser = std::thread([&] {
      while (q->after(1h, [] {}).active()) std::this_thread::yield();
      release.set_value();
    });
  }
  q->async(note("dropped"));
  Timer delayed = q->after(1ms, note("dropped delay"));
  bool onQueue = false;
  Timer fromLast;
  q->finish([&] {
    note("last")();
    onQueue = q->isCurrent();
    q->async(note("after"));
    fromLast = q->after(Duration(0), note("after delay"));
  });
  if (releaser.joinable()) releaser.join();
  q->async(note("after finish"));
  bool ran = false;
  q->sync([&] { ran = true; });  // returns at once: the task is dropped
  if (onMain()) mc.clock.advance(10ms);
  EXPECT_EQ(seen(), (Log{"last"}));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(delayed.active());
  EXPECT_FALSE(fromLast.active());
}

// What came due before a task was queued from elsewhere goes first, however late the queue gets to it.
TEST_P(SerialQueueDelays, ATaskQueuedFromElsewhereGoesBehindWhatIsDue) {
  std::promise<void> release;
  if (!onMain()) q->async([released = release.get_future().share()] { released.wait(); });
  Timer due = q->after(Duration(0), note("due"));
  q->async(note("queued after it came due"));
  if (!onMain()) release.set_value();
  pass(1ms);
  EXPECT_EQ(seen(), (Log{"due", "queued after it came due"}));
}

INSTANTIATE_TEST_SUITE_P(Each, SerialQueueDelays,
                         ::testing::Values(Runs::onOwnThread, Runs::onOwnEventLoop, Runs::onMainQueue),
                         [](const auto& info) {
                           switch (info.param) {
                             case Runs::onOwnThread: return "OwnThread";
                             case Runs::onOwnEventLoop: return "OwnEventLoop";
                             case Runs::onMainQueue: return "MainQueue";
                           }
                           return "";
                         });

namespace {

// A plain blocking client, so that nothing on the test's thread needs an event loop.
int connectTo(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// Sockets and Qt timers made by a task belong to the queue's thread: their signals are served there,
// between the queue's tasks, as being on the queue; what was deleted later goes when the queue ends.
TEST(SerialQueueEventLoop, ServesTheQtObjectsItsTasksMake) {
  makeCoreApplicationIfNone();
  auto q = std::make_unique<SerialQueue>("quillora.test.loop", Runs::onOwnEventLoop);
  std::thread::id queueThread;
  std::atomic<int> offQueue{0};
  std::promise<QByteArray> received;
  std::promise<void> timerFired;
  std::atomic<bool> serverGone{false};
  QTcpServer* server = nullptr;
  quint16 port = 0;
  q->sync([&] {
    queueThread = std::this_thread::get_id();
    server = new QTcpServer;
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    port = server->serverPort();
    QObject::connect(server, &QObject::destroyed, [&] { serverGone = true; });
    QObject::connect(server, &QTcpServer::newConnection, server, [&] {
      if (!q->isCurrent() || std::this_thread::get_id() != queueThread) ++offQueue;
      QTcpSocket* sock = server->nextPendingConnection();
      QObject::connect(sock, &QTcpSocket::readyRead, sock, [&, sock] {
        if (!q->isCurrent()) ++offQueue;
        const QByteArray bytes = sock->readAll();
        // A queued task runs between two socket events.
        q->async([&, bytes] { received.set_value(bytes); });
      });
    });
    QTimer::singleShot(5, server, [&] {
      if (!q->isCurrent() || std::this_thread::get_id() != queueThread) ++offQueue;
      timerFired.set_value();
    });
  });
  ASSERT_NE(port, 0);
  EXPECT_FALSE(q->isCurrent());

  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), QByteArray("hello"));
  ASSERT_EQ(timerFired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(offQueue.load(), 0);
  ::close(fd);

  q->async([&] { server->deleteLater(); });
  q.reset();
  EXPECT_TRUE(serverGone);
}

// A delayed task on an event loop is never early, and one cancelled from the queue does not run.
TEST(SerialQueueEventLoop, DelaysAreMeasuredOnSteadyTime) {
  makeCoreApplicationIfNone();
  base::ScopedManualClock mc;  // the main queue's clock does not matter to this queue
  SerialQueue q("quillora.test.loop", Runs::onOwnEventLoop);
  std::promise<Duration> ran;
  const base::Instant start = q.now();
  Timer t = q.after(25ms, [&] { ran.set_value(q.now() - start); });
  Timer cancelled;
  std::atomic<bool> cancelledRan{false};
  q.sync([&] {
    cancelled = q.after(1ms, [&] { cancelledRan = true; });
    cancelled.cancel();
  });
  auto after = ran.get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_GE(after.get(), 25ms);
  EXPECT_FALSE(cancelledRan);
}

// On the main queue, sync runs what the queue holds first, then the task, on the caller.
TEST(SerialQueueOnMain, SyncRunsWhatIsQueuedFirst) {
  base::ScopedManualClock mc;
  SerialQueue q("quillora.test", Runs::onMainQueue);
  Log log;
  q.async([&] { log.push_back("a"); });
  q.sync([&] { log.push_back(q.isCurrent() ? "b on the queue" : "b elsewhere"); });
  EXPECT_EQ(log, (Log{"a", "b on the queue"}));
  mc.clock.runPending();  // the posted turn of "a" finds nothing left
  EXPECT_EQ(log.size(), 2u);
}

// A task due while others are queued waits for them; a delayed task that queues work lets it run before
// the next delayed task due at the same time.
TEST(SerialQueueOnMain, QueuedWorkRunsBetweenDelayedTasks) {
  base::ScopedManualClock mc;
  SerialQueue q("quillora.test", Runs::onMainQueue);
  Log log;
  Timer first = q.after(10ms, [&] {
    log.push_back("first");
    q.async([&] { log.push_back("queued by first"); });
  });
  Timer second = q.after(10ms, [&] { log.push_back("second"); });
  mc.clock.advance(10ms);
  EXPECT_EQ(log, (Log{"first", "queued by first", "second"}));
}
