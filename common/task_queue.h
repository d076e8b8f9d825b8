#pragma once
// The tasks of one serial queue, whoever carries them: the FIFO, the delayed and repeating tasks, their
// order and their cancellation. It has no thread and no lock of its own; its owner calls it under the
// owner's mutex and runs what take() hands out outside it. The sidecar's SerialQueue, the host's
// SerialQueue in each of its modes and the host's manual main queue are all built on it, so the rules below
// hold for every one of them:
//
// - Tasks run one at a time. A queued task goes first, then one due delayed task, so that the work a
//   delayed task queues runs before the next delayed task.
// - A task queued from off the queue (push with promoteDue) goes behind every delayed task that was due at
//   that moment: what came due before it goes first.
// - A repeating task keeps its beat from its first due time; runs missed while the queue was late are
//   skipped, not made up one after another.
// - A delayed task runs unless its Timer was cancelled, however it is cancelled (task_runner.h); close()
//   cancels every delayed task and takes no more.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "task_runner.h"

namespace common {

class TaskQueue {
 public:
  struct Delayed {
    std::shared_ptr<TimerState> state;
    Duration interval;  // a repeating task's beat
    std::shared_ptr<Task> task;
  };
  // By due time, then by the order they were set, so equal due times run in that order.
  using DelayedMap = std::multimap<std::pair<Instant, uint64_t>, Delayed>;
  // What close() took out, for the owner to let go outside its lock.
  struct Dropped {
    std::deque<Task> queued;
    DelayedMap delayed;
  };
  struct Due {
    Task task;
    Instant at{};  // the time it was due
    explicit operator bool() const { return static_cast<bool>(task); }
  };

  bool closed() const { return closed_; }
  // Queues task at `now`; with promoteDue, the delayed tasks due by then are queued ahead of it. Returns the
  // number of tasks the FIFO gained (0 once closed).
  size_t push(Task task, Instant now, bool promoteDue);
  // A task due `first` after `now` (<= 0: now), then every `interval` if it repeats (an interval < 1 ns
  // counts as 1 ns). Inactive once closed. `earliest` tells whether it is now the first delayed task due.
  Timer schedule(Instant now, Duration first, Duration interval, bool repeating, Task task, bool* earliest = nullptr);

  bool hasQueued() const { return !tasks_.empty(); }
  // The FIFO's first task; empty when there is none.
  Task takeQueued();
  // The first delayed task due at `now` (a repeat is set for its next beat); empty when none is.
  Due takeDue(Instant now);
  // The next task to run at `now`: a queued one, else a due delayed one.
  Task take(Instant now);
  // When the first delayed task that may still run is due.
  std::optional<Instant> nextDue();
  // Delayed tasks that may still run.
  size_t liveDelayed() const;

  // Takes no more tasks and cancels the delayed ones; with dropQueued, the queued ones go as well. `last`,
  // if given, is queued after that, as the queue's final task.
  Dropped close(bool dropQueued, Task last = {});
  // Cancels and hands back the delayed tasks without closing (a queue that ends by running what it holds).
  DelayedMap dropDelayed();

 private:
  void promoteDue(Instant now);
  void dropCancelled();

  std::deque<Task> tasks_;
  DelayedMap delayed_;
  uint64_t seq_ = 0;
  bool closed_ = false;
};

}  // namespace common
