#include "base/scheduler.h"

#include "base/handoff.h"
#include "base/queue_check.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <map>
#include <mutex>
#include <deque>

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

struct ManualClock::Impl {
  struct Entry {
    std::shared_ptr<TimerState> state;
    Duration interval;
    Task task;
  };
  mutable std::mutex mu;
  Instant now{0};
  std::deque<Task> posted;
  // Ordered by deadline, then by creation, so equal deadlines run in the order they were set.
  std::multimap<std::pair<Instant, uint64_t>, Entry> timers;
  uint64_t seq = 0;

  Timer add(Duration first, Duration interval, Task task, bool repeating) {
    auto state = std::make_shared<TimerState>();
    state->repeating = repeating;
    std::lock_guard lk(mu);
    timers.emplace(std::make_pair(now + std::max(first, Duration(0)), seq++), Entry{state, interval, std::move(task)});
    return Timer(state);
  }

  // Runs one posted task or one timer due at or before `limit`; false when nothing is due.
  bool runOne(Instant limit) {
    Task task;
    {
      std::unique_lock lk(mu);
      if (!posted.empty()) {
        task = std::move(posted.front());
        posted.pop_front();
      } else {
        // Drop cancelled timers at the front.
        while (!timers.empty() && timers.begin()->second.state->cancelled) timers.erase(timers.begin());
        if (timers.empty() || timers.begin()->first.first > limit) return false;
        auto node = timers.extract(timers.begin());
        Entry e = std::move(node.mapped());
        if (node.key().first > now) now = node.key().first;
        if (e.state->repeating) {
          auto copy = e.task;
          Duration step = std::max(e.interval, Duration(1));
          timers.emplace(std::make_pair(node.key().first + step, seq++), Entry{e.state, e.interval, e.task});
          task = [copy, st = e.state] {
            if (!st->cancelled) copy();
          };
        } else {
          e.state->fired = true;
          task = std::move(e.task);
        }
      }
    }
    task();
    return true;
  }
};

ManualClock::ManualClock() : d_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
  std::lock_guard lk(d_->mu);
  return d_->now;
}

void ManualClock::async(Task task) {
  std::lock_guard lk(d_->mu);
  d_->posted.push_back(std::move(task));
}

Timer ManualClock::after(Duration delay, Task task) { return d_->add(delay, delay, std::move(task), false); }
Timer ManualClock::repeating(Duration first, Duration interval, Task task) {
  return d_->add(first, interval, std::move(task), true);
}

void ManualClock::runPending() {
  Instant limit = now();
  while (d_->runOne(limit)) {
  }
}

void ManualClock::advance(Duration d) {
  Instant target = now() + d;
  while (d_->runOne(target)) {
  }
  std::lock_guard lk(d_->mu);
  d_->now = target;
}

size_t ManualClock::pendingTimers() const {
  std::lock_guard lk(d_->mu);
  size_t n = 0;
  for (auto& [k, e] : d_->timers)
    if (!e.state->cancelled) ++n;
  return n;
}

}  // namespace base
