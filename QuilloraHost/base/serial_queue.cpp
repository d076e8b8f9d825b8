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

// Dropped delayed tasks: their handles report them inactive.
template <class Map>
void cancelAll(const Map& dropped) {
  for (const auto& [key, d] : dropped) d.state->cancelled = true;
}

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
  DelayedMap dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(delayed_);
  }
  cancelAll(dropped);
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
  }
  if (runs_ == Runs::onOwnThread) {
    cv_.notify_one();
    return;
  }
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
      if (closed_) return;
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
  auto state = std::make_shared<TimerState>();
  state->repeating = repeating;
  const Instant due = now() + std::max(first, Duration(0));
  bool earliest = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Timer();
    auto it = delayed_.emplace(std::make_pair(due, seq_++),
                               Delayed{state, interval, std::make_shared<Task>(std::move(task))});
    earliest = it == delayed_.begin();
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
  return Timer(state);
}

void SerialQueue::finish(Task last) {
  std::deque<Task> dropped;
  DelayedMap droppedDelayed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(tasks_);
    droppedDelayed.swap(delayed_);
    if (runs_ != Runs::onMainQueue) {
      tasks_.push_back(std::move(last));
      stopping_ = true;
    }
  }
  cancelAll(droppedDelayed);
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

void SerialQueue::dropCancelledLocked() {
  while (!delayed_.empty() && delayed_.begin()->second.state->cancelled) delayed_.erase(delayed_.begin());
}

Task SerialQueue::takeDueLocked(Instant now) {
  dropCancelledLocked();
  if (delayed_.empty() || delayed_.begin()->first.first > now) return {};
  auto node = delayed_.extract(delayed_.begin());
  Delayed& d = node.mapped();
  if (d.state->repeating) {
    const Instant next = std::max(node.key().first + d.interval, now);
    delayed_.emplace(std::make_pair(next, seq_++), d);
  } else {
    d.state->fired = true;
  }
  // Checked again when it runs: a cancel may come between taking it and running it.
  return [state = d.state, task = d.task] {
    if (!state->cancelled) (*task)();
  };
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
    Task t;
    if (!tasks_.empty()) {
      t = std::move(tasks_.front());
      tasks_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      t = takeDueLocked(steadyNow());
      if (!t) {
        if (delayed_.empty()) cv_.wait(lk);
        else cv_.wait_until(lk, steadyAt(delayed_.begin()->first.first));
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
    if (tasks_.empty()) return false;
    t = std::move(tasks_.front());
    tasks_.pop_front();
  }
  runTask(t);
  return true;
}

void SerialQueue::runDueOnHost() {
  QUILLORA_ON_HOST();
  Task t;
  {
    std::lock_guard lk(mu_);
    t = takeDueLocked(host().now());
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
    dropCancelledLocked();
    if (delayed_.empty()) {
      pump_.cancel();
      return;
    }
    due = delayed_.begin()->first.first;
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
