#pragma once
// A named worker thread with its own FIFO of tasks and its own delayed and repeating tasks: the one unit of
// work off the main queue. Its tasks follow the rules of common/task_queue.h, which the sidecar's queue
// shares. Its thread is joined when it is destroyed (or finished); none is ever detached.
//
// A queue whose tasks make Qt objects (sockets, their signals, Qt timers) runs a Qt event loop on its thread
// (Runs::onOwnEventLoop): its tasks and delayed tasks are delivered through that loop, so those objects
// belong to the queue's thread, are served between its tasks and need no lock; what they run counts as on
// the queue. Objects deleted later are deleted when the queue ends. Needs a QCoreApplication.
//
// Tests may run a queue on the main queue instead (Runs::onMainQueue): tasks are posted there and delays are
// measured on the main queue's clock, so a ManualClock drives every delayed task with no real waiting.
//
// Naming: a member function that must run on one particular queue ends in On<Queue> (tickOnCaptureQueue,
// pollOnEdgeQueue, warpOnMain) and says so with the check of base/queue_check.h; one without such a suffix
// may be called from the threads its header names.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "task_queue.h"

class QObject;
class QThread;

namespace base {

class SerialQueue final : public TaskRunner {
 public:
  enum class Runs { onOwnThread, onOwnEventLoop, onMainQueue };

  explicit SerialQueue(std::string label, Runs runs = Runs::onOwnThread);
  // Runs what was already queued (and what that queues), drops the delayed tasks that are not yet due, then
  // joins the thread. Not from the queue itself.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Any thread; tasks run one at a time, in submission order. From off the queue, behind the delayed tasks
  // due by now.
  void async(Task task) override;
  // Runs task on the queue and waits for it. Never call from the queue itself. A queue on the main queue
  // runs what it holds and then task at once, on the caller, which must be the main queue.
  void sync(const Task& task);

  // Any thread (on the main queue for a queue that runs there). Runs task on the queue once `delay` has
  // passed, unless the handle was cancelled or destroyed first; delays <= 0 run after the tasks already
  // queued. Cancelling from the queue itself guarantees the task does not run; from another thread, a run
  // already under way finishes.
  [[nodiscard]] Timer after(Duration delay, Task task) override;
  // As after, then every `interval` (> 0) on the beat of the first due time. Runs missed while the queue
  // was late are skipped, not made up one after another.
  [[nodiscard]] Timer repeating(Duration first, Duration interval, Task task) override;
  using TaskRunner::repeating;

  // Drops what is still queued and every delayed task, runs `last` on the queue, and ends the queue: the
  // thread is joined when this returns, later tasks are dropped and later delays return inactive handles.
  // For an owner whose queued work must not run once it starts to go. Not from the queue itself.
  void finish(Task last);

  // True while one of this queue's tasks is running on the calling thread; on a queue with an event loop,
  // whenever the caller is the queue's thread.
  bool isCurrent() const;
  // The clock delays are measured on: steady time, or the main queue's for a queue that runs there.
  Instant now() const override;

 private:
  Timer schedule(Duration first, Duration interval, bool repeating, Task task);
  void runTask(const Task& t);
  void runThread();
  // A queue whose tasks a scheduler carries (the main queue, or the queue's own event loop): one queued
  // task; one due delayed task; the scheduler's timer for the next one. On that scheduler's thread.
  TaskRunner& host() const;
  bool runOneOnHost();
  void runDueOnHost();
  void armOnHost();
  // Own thread or event loop, once stopping_ is set: runs what is queued, then ends the thread and joins it.
  void endWorker();

  const std::string label_;
  const Runs runs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  common::TaskQueue tasks_;  // under mu_; closed by finish()
  bool stopping_ = false;    // under mu_: the worker drains its tasks and ends
  // On the host's thread, for a queue a scheduler carries.
  Timer pump_;
  Instant pumpAt_{};
  WeakAnchor<SerialQueue> anchor_{this};
  std::thread thread_;
  // Event loop: the thread, the object its tasks are delivered to, and the scheduler that delivers them.
  std::unique_ptr<QThread> loop_;
  QObject* context_ = nullptr;
  std::unique_ptr<QtScheduler> loopHost_;
};

}  // namespace base
