/*
 * Keeps tasks in two stores: a FIFO of those ready to run and a map of delayed ones ordered by due
 * time. Taking a task serves the FIFO first, then the earliest due one. A cancelled entry is known
 * by a flag in its shared state and may stay in the map until it reaches the front or the map is
 * emptied. Nothing locks here; SerialQueue holds its own mutex around the calls.
 */
#include "task_queue.h"

#include <algorithm>

namespace common {

namespace {

// Checked again when it runs: a cancel may come between taking it and running it.
Task guarded(const TaskQueue::Delayed& d) {
  return [state = d.state, task = d.task] {
    if (!state->cancelled) (*task)();
  };
}

void cancelAll(const TaskQueue::DelayedMap& delayed) {
  for (const auto& [key, d] : delayed) d.state->cancelled = true;
}

}  // namespace

size_t TaskQueue::push(Task task, Instant now, bool promoteDue) {
  if (closed_) return 0;
  const size_t before = tasks_.size();
  // What is due by now goes ahead of the new task and counts in the result.
  if (promoteDue) this->promoteDue(now);
  tasks_.push_back(std::move(task));
  return tasks_.size() - before;
}

Timer TaskQueue::schedule(Instant now, Duration first, Duration interval, bool repeating, Task task, bool* earliest) {
  auto state = std::make_shared<TimerState>();
  state->repeating = repeating;
  if (closed_) {
    state->cancelled = true;
    if (earliest) *earliest = false;
    return Timer(state);
  }
  // The sequence number keeps tasks with the same due time in the order they were scheduled.
  const auto it =
      delayed_.emplace(std::make_pair(now + std::max(first, Duration(0)), seq_++),
                       Delayed{state, std::max(interval, Duration(1)), std::make_shared<Task>(std::move(task))});
  if (earliest) *earliest = it == delayed_.begin();
  return Timer(state);
}

Task TaskQueue::takeQueued() {
  if (tasks_.empty()) return {};
  Task t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

TaskQueue::Due TaskQueue::takeDue(Instant now) {
  dropCancelled();
  if (delayed_.empty() || delayed_.begin()->first.first > now) return {};
  auto node = delayed_.extract(delayed_.begin());
  const Instant due = node.key().first;
  Delayed& d = node.mapped();
  if (d.state->repeating) {
    Instant next = due + d.interval;
    // Skips missed runs but keeps the rhythm: due 100, interval 10 and now 135 give next 110, then
    // 110 + 3 * 10 = 140. The result is later than now, so the loop in promoteDue() ends.
    if (next <= now) next += ((now - next) / d.interval + 1) * d.interval;
    delayed_.emplace(std::make_pair(next, seq_++), d);
  } else {
    d.state->fired = true;
  }
  return {guarded(d), due};
}

Task TaskQueue::take(Instant now) {
  if (Task t = takeQueued()) return t;
  return takeDue(now).task;
}

void TaskQueue::promoteDue(Instant now) {
  while (Due d = takeDue(now)) tasks_.push_back(std::move(d.task));
}

void TaskQueue::dropCancelled() {
  while (!delayed_.empty() && delayed_.begin()->second.state->cancelled) delayed_.erase(delayed_.begin());
}

std::optional<Instant> TaskQueue::nextDue() {
  dropCancelled();
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first.first;
}

size_t TaskQueue::liveDelayed() const {
  return size_t(
      std::count_if(delayed_.begin(), delayed_.end(), [](const auto& e) { return !e.second.state->cancelled; }));
}

TaskQueue::Dropped TaskQueue::close(bool dropQueued, Task last) {
  closed_ = true;
  Dropped out;
  if (dropQueued) out.queued.swap(tasks_);
  // Added after the swap, so it stays even when the queued tasks are dropped; take() still serves
  // the FIFO once closed.
  if (last) tasks_.push_back(std::move(last));
  out.delayed = dropDelayed();
  return out;
}

TaskQueue::DelayedMap TaskQueue::dropDelayed() {
  DelayedMap out;
  out.swap(delayed_);
  cancelAll(out);
  return out;
}

}  // namespace common
