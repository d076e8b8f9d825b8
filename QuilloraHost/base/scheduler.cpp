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

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (!s_) return;
  s_->cancelled = true;
  if (s_->qt) {
    s_->qt->stop();
    s_->qt->deleteLater();
    s_->qt = nullptr;
  }
  s_.reset();
}

bool Timer::active() const { return s_ && !s_->cancelled && !s_->fired; }

// ---- main queue selection

namespace {
QtScheduler& qtScheduler() {
  static QtScheduler s;
  return s;
}
std::atomic<Scheduler*> g_override{nullptr};
std::atomic<pid_t> g_overrideThread{0};
}  // namespace

Scheduler& mainQueue() {
  Scheduler* s = g_override.load(std::memory_order_acquire);
  return s ? *s : qtScheduler();
}

void setMainQueue(Scheduler* s) {
  g_overrideThread.store(s ? gettid() : 0, std::memory_order_release);
  g_override.store(s, std::memory_order_release);
}

int mainQueueThread() {
  const pid_t t = g_overrideThread.load(std::memory_order_acquire);
  return t ? t : getpid();
}

// ---- Qt

Instant QtScheduler::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

QObject* QtScheduler::context() const { return context_ ? context_ : QCoreApplication::instance(); }

void QtScheduler::post(Task task) {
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

static Timer makeQtTimer(QObject* context, Duration d, Task task, bool repeating) {
  auto state = std::make_shared<TimerState>();
  state->repeating = repeating;
  auto* t = new QTimer(context);
  t->setTimerType(Qt::PreciseTimer);
  t->setSingleShot(!repeating);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  t->setInterval(static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, INT32_MAX))));
  std::weak_ptr<TimerState> weak = state;
  QObject::connect(t, &QTimer::timeout, t, [weak, task = std::move(task), t]() {
    auto s = weak.lock();
    if (!s || s->cancelled) return;
    if (!s->repeating) {
      s->fired = true;
      s->qt = nullptr;
      t->deleteLater();
    }
    task();
  });
  state->qt = t;
  t->start();
  return Timer(state);
}

Timer QtScheduler::postAfter(Duration delay, Task task) {
  return makeQtTimer(context(), delay, std::move(task), false);
}
Timer QtScheduler::repeat(Duration interval, Task task) {
  return makeQtTimer(context(), interval, std::move(task), true);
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

  Timer add(Duration d, Task task, bool repeating) {
    auto state = std::make_shared<TimerState>();
    state->repeating = repeating;
    std::lock_guard lk(mu);
    timers.emplace(std::make_pair(now + std::max(d, Duration(0)), seq++), Entry{state, d, std::move(task)});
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

void ManualClock::post(Task task) {
  std::lock_guard lk(d_->mu);
  d_->posted.push_back(std::move(task));
}

Timer ManualClock::postAfter(Duration delay, Task task) { return d_->add(delay, std::move(task), false); }
Timer ManualClock::repeat(Duration interval, Task task) { return d_->add(interval, std::move(task), true); }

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
