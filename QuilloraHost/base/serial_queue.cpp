#include "base/serial_queue.h"

#include <pthread.h>

#include <algorithm>
#include <future>

namespace base {

namespace {

thread_local const SerialQueue* tCurrent = nullptr;

// Dropped delayed tasks: their handles report them inactive.
template <class Map>
void cancelAll(const Map& dropped) {
  for (const auto& [key, d] : dropped) d.state->cancelled = true;
}

Instant steadyNow() {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::steady_clock::time_point steadyAt(Instant t) {
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

}  // namespace

SerialQueue::SerialQueue(std::string label, Runs runs) : label_(std::move(label)), runs_(runs) {
  if (runs_ == Runs::onMainQueue) return;
  thread_ = std::thread([this] { runThread(); });
  // Linux thread names are at most 15 bytes; keep the tail, which carries the distinguishing word.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  if (runs_ == Runs::onOwnThread) {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  } else {
    while (runOneOnMain()) {
    }
    anchor_.reset();
    pump_.cancel();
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
  mainQueue().post([q = anchor_.handle()] {
    if (SerialQueue* self = q.get()) self->runOneOnMain();
  });
}

void SerialQueue::sync(const Task& task) {
  if (runs_ == Runs::onMainQueue) {
    while (runOneOnMain()) {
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

Timer SerialQueue::asyncAfter(Duration delay, Task task) { return schedule(delay, Duration(0), false, std::move(task)); }

Timer SerialQueue::asyncRepeating(Duration first, Duration interval, Task task) {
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
      mainQueue().post([q = anchor_.handle()] {
        if (SerialQueue* self = q.get()) self->armOnMain();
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
    if (runs_ == Runs::onOwnThread) {
      tasks_.push_back(std::move(last));
      stopping_ = true;
    }
  }
  cancelAll(droppedDelayed);
  if (runs_ == Runs::onOwnThread) {
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  } else {
    pump_.cancel();
    runTask(last);
  }
}

bool SerialQueue::isCurrent() const { return tCurrent == this; }

Instant SerialQueue::now() const { return runs_ == Runs::onOwnThread ? steadyNow() : mainQueue().now(); }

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
        if (delayed_.empty())
          cv_.wait(lk);
        else
          cv_.wait_until(lk, steadyAt(delayed_.begin()->first.first));
        continue;
      }
    }
    lk.unlock();
    runTask(t);
    t = nullptr;  // what the task holds is released outside the lock
    lk.lock();
  }
}

bool SerialQueue::runOneOnMain() {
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

void SerialQueue::runDueOnMain() {
  Task t;
  {
    std::lock_guard lk(mu_);
    t = takeDueLocked(mainQueue().now());
  }
  // One at a time, so that what the main queue holds runs between two delayed tasks, as on a thread.
  if (t) runTask(t);
  armOnMain();
}

void SerialQueue::armOnMain() {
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
  pump_ = mainQueue().postAfter(std::max(due - mainQueue().now(), Duration(0)), [q = anchor_.handle()] {
    if (SerialQueue* self = q.get()) self->runDueOnMain();
  });
}

}  // namespace base
