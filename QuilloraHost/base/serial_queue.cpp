#include "base/serial_queue.h"

#include <pthread.h>

#include <QObject>
#include <QThread>
#include <algorithm>
#include <future>

#include "base/handoff.h"
#include "base/queue_check.h"

// What carries a hosted queue's tasks: the main queue, or the queue's own event loop.
#define QUILLORA_ON_HOST() (loopHost_ ? QUILLORA_ON_QUEUE(*this) : QUILLORA_ON_MAIN())

namespace base {

namespace {

thread_local const SerialQueue* tCurrent = nullptr;
// The queue whose event loop runs on this thread.
thread_local const SerialQueue* tLoopOwner = nullptr;

// Linux thread names are at most 15 bytes; keep the tail, which carries the distinguishing word.
std::string threadName(const std::string& label) { return label.size() > 15 ? label.substr(label.size() - 15) : label; }

Instant steadyNow() { return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch()); }

std::chrono::steady_clock::time_point steadyAt(Instant t) {
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

}  // namespace

SerialQueue::SerialQueue(std::string label, Runs runs) : label_(std::move(label)), runs_(runs) {
  switch (runs_) {
    case Runs::onMainQueue: return;
    case Runs::onOwnThread:
      thread_ = std::thread([this] { runThread(); });
      pthread_setname_np(thread_.native_handle(), threadName(label_).c_str());
      return;
    case Runs::onOwnEventLoop:
      loop_ = std::make_unique<QThread>();
      loop_->setObjectName(QString::fromStdString(threadName(label_)));
      context_ = new QObject;
      context_->moveToThread(loop_.get());
      loopHost_ = std::make_unique<QtScheduler>(context_);
      // The first event the loop delivers, before any task.
      loopHost_->async([this] { tLoopOwner = this; });
      loop_->start();
      return;
  }
}

SerialQueue::~SerialQueue() {
  if (runs_ == Runs::onMainQueue) {
    while (runOneOnHost()) {
    }
    anchor_.reset();
    pump_.cancel();
  } else {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    endWorker();
  }
  common::TaskQueue::DelayedMap dropped;  // let go outside the lock
  {
    std::lock_guard lk(mu_);
    dropped = tasks_.dropDelayed();
  }
}

void SerialQueue::async(Task task) {
  const Instant t = now();
  size_t added = 0;
  {
    std::lock_guard lk(mu_);
    added = tasks_.push(std::move(task), t, !isCurrent());
  }
  if (added == 0) return;
  if (runs_ == Runs::onOwnThread) {
    cv_.notify_one();
    return;
  }
  // One turn on the host for each task the FIFO gained, due delayed tasks moved ahead included.
  for (size_t i = 0; i < added; ++i)
    host().async([q = anchor_.handle()] {
      if (SerialQueue* self = q.get()) self->runOneOnHost();
    });
}

void SerialQueue::sync(const Task& task) {
  if (runs_ == Runs::onMainQueue) {
    while (runOneOnHost()) {
    }
    {
      std::lock_guard lk(mu_);
      if (tasks_.closed()) return;
    }
    runTask(task);
    return;
  }
  // A task dropped by finish() releases the promise unfulfilled, which ends the wait as well.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  async([done = std::move(done), &task] {
    task();
    done->set_value();
  });
  finished.wait();
}

Timer SerialQueue::after(Duration delay, Task task) { return schedule(delay, Duration(0), false, std::move(task)); }

Timer SerialQueue::repeating(Duration first, Duration interval, Task task) {
  return schedule(first, std::max(interval, Duration(1)), true, std::move(task));
}

Timer SerialQueue::schedule(Duration first, Duration interval, bool repeating, Task task) {
  const Instant t = now();
  bool earliest = false;
  Timer timer;
  {
    std::lock_guard lk(mu_);
    timer = tasks_.schedule(t, first, interval, repeating, std::move(task), &earliest);
  }
  if (earliest) {
    if (runs_ == Runs::onOwnThread) {
      cv_.notify_one();
    } else {
      host().async([q = anchor_.handle()] {
        if (SerialQueue* self = q.get()) self->armOnHost();
      });
    }
  }
  return timer;
}

void SerialQueue::finish(Task last) {
  common::TaskQueue::Dropped dropped;  // let go outside the lock
  {
    std::lock_guard lk(mu_);
    if (tasks_.closed()) return;
    if (runs_ == Runs::onMainQueue) {
      dropped = tasks_.close(true);
    } else {
      dropped = tasks_.close(true, std::move(last));
      stopping_ = true;
    }
  }
  if (runs_ == Runs::onMainQueue) {
    pump_.cancel();
    runTask(last);
  } else {
    endWorker();
  }
}

bool SerialQueue::isCurrent() const { return tCurrent == this || tLoopOwner == this; }

Instant SerialQueue::now() const { return runs_ == Runs::onOwnThread ? steadyNow() : host().now(); }

TaskRunner& SerialQueue::host() const { return loopHost_ ? *loopHost_ : mainQueue(); }

void SerialQueue::endWorker() {
  if (runs_ == Runs::onOwnThread) {
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return;
  }
  if (!context_) return;  // ended by finish()
  // Delivered after every task posted so far; runs those and what they queue, then ends the loop. The
  // thread's last act is to delete what was deleted later.
  loopHost_->async([this, loop = loop_.get()] {
    while (runOneOnHost()) {
    }
    anchor_.reset();
    pump_.cancel();
    // Joining the thread orders what it did before what follows here; the sanitizer cannot see that
    // inside Qt. Nothing of this object is touched after it.
    handoff::publish(this);
    loop->quit();
  });
  loop_->wait();
  handoff::take(this);
  // The thread has ended: nothing can be delivered to the context now, and what still waits for it goes.
  delete context_;
  context_ = nullptr;
}

void SerialQueue::runTask(const Task& t) {
  const SerialQueue* outer = tCurrent;
  tCurrent = this;
  t();
  tCurrent = outer;
}

void SerialQueue::runThread() {
  std::unique_lock lk(mu_);
  for (;;) {
    Task t = tasks_.takeQueued();
    if (!t) {
      if (stopping_) return;
      t = tasks_.takeDue(steadyNow()).task;
      if (!t) {
        if (const auto due = tasks_.nextDue()) cv_.wait_until(lk, steadyAt(*due));
        else cv_.wait(lk);
        continue;
      }
    }
    lk.unlock();
    runTask(t);
    t = nullptr;  // what the task holds is released outside the lock
    lk.lock();
  }
}

bool SerialQueue::runOneOnHost() {
  QUILLORA_ON_HOST();
  Task t;
  {
    std::lock_guard lk(mu_);
    t = tasks_.takeQueued();
  }
  if (!t) return false;
  runTask(t);
  return true;
}

void SerialQueue::runDueOnHost() {
  QUILLORA_ON_HOST();
  Task t;
  {
    std::lock_guard lk(mu_);
    t = tasks_.takeDue(host().now()).task;
  }
  // One at a time, so that what the host holds runs between two delayed tasks, as on a thread.
  if (t) runTask(t);
  armOnHost();
}

void SerialQueue::armOnHost() {
  QUILLORA_ON_HOST();
  Instant due;
  {
    std::lock_guard lk(mu_);
    const auto next = tasks_.nextDue();
    if (!next) {
      pump_.cancel();
      return;
    }
    due = *next;
  }
  if (pump_.active() && pumpAt_ == due) return;
  pumpAt_ = due;
  TaskRunner& h = host();
  // Qt timers count whole milliseconds: one that would fire before the due time is set a little later.
  Duration wait = std::max(due - h.now(), Duration(0));
  if (loopHost_) wait = std::chrono::ceil<std::chrono::milliseconds>(wait);
  pump_ = h.after(wait, [q = anchor_.handle()] {
    if (SerialQueue* self = q.get()) self->runDueOnHost();
  });
}

}  // namespace base
