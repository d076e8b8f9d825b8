#include "base/scheduler.h"

#include "base/handoff.h"
#include "base/queue_check.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <optional>

#include "queue_clock.h"
#include "task_queue.h"

#include <unistd.h>

namespace base {

// ---- main queue selection

namespace {
QtScheduler& qtScheduler() {
  static QtScheduler s;
  return s;
}
std::atomic<TaskRunner*> g_override{nullptr};
std::atomic<pid_t> g_overrideThread{0};
}  // namespace

TaskRunner& mainQueue() {
  TaskRunner* s = g_override.load(std::memory_order_acquire);
  return s ? *s : qtScheduler();
}

void setMainQueue(TaskRunner* s) {
  g_overrideThread.store(s ? gettid() : 0, std::memory_order_release);
  g_override.store(s, std::memory_order_release);
}

int mainQueueThread() {
  const pid_t t = g_overrideThread.load(std::memory_order_acquire);
  if (t) return t;
  static const pid_t first = getpid();  // the first thread's id is the process's
  return first;
}

// ---- Qt

Instant QtScheduler::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

QObject* QtScheduler::context() const { return context_ ? context_ : QCoreApplication::instance(); }

void QtScheduler::async(Task task) {
  QObject* app = context();
  if (!app) return;  // no event loop (process is ending): nothing can run it
  // The task is built here and freed on the main queue, whether it ran or the event was dropped.
  struct Held {
    explicit Held(Task t) : task(new Task(std::move(t))) { handoff::publish(task); }
    Held(Held&& o) noexcept : task(std::exchange(o.task, nullptr)) {}
    Held(const Held&) = delete;
    ~Held() {
      if (!task) return;
      handoff::take(task);
      delete task;
    }
    Task* task;
  };
  Held held(std::move(task));
  [[maybe_unused]] handoff::Unrecorded queueing;
  QMetaObject::invokeMethod(
      app,
      [held = std::move(held)] {
        handoff::take(held.task);
        (*held.task)();
      },
      Qt::QueuedConnection);
}

namespace {

// A Qt timer, owned by the Qt event loop; touched on its scheduler's thread only.
struct QtTimerState final : TimerState {
  void release() override {
    if (!qt) return;
    qt->stop();
    qt->deleteLater();
    qt = nullptr;
  }
  QTimer* qt = nullptr;
  int laterMs = -1;  // a repeating timer whose first wait differs: the interval after its first run
};

Timer makeQtTimer(QObject* context, Duration first, Duration interval, Task task, bool repeating) {
  auto state = std::make_shared<QtTimerState>();
  state->repeating = repeating;
  auto* t = new QTimer(context);
  t->setTimerType(Qt::PreciseTimer);
  t->setSingleShot(!repeating);
  const auto qtInterval = [](Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, INT32_MAX)));
  };
  t->setInterval(qtInterval(first));
  if (repeating && first != interval) state->laterMs = qtInterval(interval);
  std::weak_ptr<QtTimerState> weak = state;
  QObject::connect(t, &QTimer::timeout, t, [weak, task = std::move(task), t]() {
    auto s = weak.lock();
    if (!s || s->cancelled) return;
    if (!s->repeating) {
      s->fired = true;
      s->qt = nullptr;
      t->deleteLater();
    } else if (s->laterMs >= 0) {
      t->setInterval(std::exchange(s->laterMs, -1));  // from here on, every interval
    }
    task();
  });
  state->qt = t;
  t->start();
  return Timer(state);
}

}  // namespace

Timer QtScheduler::after(Duration delay, Task task) {
  return makeQtTimer(context(), delay, delay, std::move(task), false);
}
Timer QtScheduler::repeating(Duration first, Duration interval, Task task) {
  return makeQtTimer(context(), first, interval, std::move(task), true);
}

// ---- manual clock

// The queue rules every runner shares, on the hand-driven time of the sidecar's tests.
struct ManualClock::Impl {
  Instant now() const { return time.now().time_since_epoch(); }

  // Runs one posted task or one timer due at or before `limit`, at its own due time; false when nothing is.
  bool runOne(Instant limit) {
    Task task;
    std::optional<Instant> at;
    {
      std::lock_guard lk(mu);
      task = tasks.takeQueued();
      if (!task) {
        at = tasks.nextDue();
        if (!at || *at > limit) return false;
        task = tasks.takeDue(*at).task;
      }
    }
    if (at) time.advanceTo(common::QueueClock::time_point(*at));
    task();
    return true;
  }

  common::ManualQueueClock time;
  mutable std::mutex mu;
  common::TaskQueue tasks;  // under mu
};

ManualClock::ManualClock() : d_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const { return d_->now(); }

void ManualClock::async(Task task) {
  std::lock_guard lk(d_->mu);
  // Posted tasks go before timers, as the Qt event loop's do.
  d_->tasks.push(std::move(task), d_->now(), false);
}

Timer ManualClock::after(Duration delay, Task task) {
  std::lock_guard lk(d_->mu);
  return d_->tasks.schedule(d_->now(), delay, Duration(0), false, std::move(task));
}

Timer ManualClock::repeating(Duration first, Duration interval, Task task) {
  std::lock_guard lk(d_->mu);
  return d_->tasks.schedule(d_->now(), first, interval, true, std::move(task));
}

void ManualClock::runPending() {
  const Instant limit = now();
  while (d_->runOne(limit)) {
  }
}

void ManualClock::advance(Duration d) {
  const Instant target = now() + d;
  while (d_->runOne(target)) {
  }
  d_->time.advanceTo(common::QueueClock::time_point(target));
}

size_t ManualClock::pendingTimers() const {
  std::lock_guard lk(d_->mu);
  return d_->tasks.liveDelayed();
}

}  // namespace base
