/*
 * Runs tasks one after another, either on a thread with its own event loop or on the main queue.
 * The thread version ties posts and timers to a context object, and Qt delivers them on the thread
 * that object belongs to.
 */
#include "cast/cast_strand.h"

#include <QThread>
#include <QTimer>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/scheduler.h"

namespace {

class ThreadStrand final : public CastStrand {
 public:
  explicit ThreadStrand(const QString& label) {
    thread_.setObjectName(label);
    context_ = new QObject;
    // Done before the thread starts and by the thread that made the object, as Qt requires.
    context_->moveToThread(&thread_);
    thread_.start();
  }
  ~ThreadStrand() override {
    thread_.quit();
    thread_.wait();
    // The thread has ended (its pending deletions with it): nothing can be delivered to the context now.
    delete context_;
  }
  QObject* context() override { return context_; }
  void post(Task task) override { QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection); }
  void postAfter(double seconds, Task task) override {
    // Rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5 = 13.1, cut to 13.
    QTimer::singleShot(std::chrono::milliseconds(qint64(seconds * 1000.0 + 0.5)), Qt::PreciseTimer, context_,
                       std::move(task));
  }
  void sync(const Task& task) override {
    // A blocking call from the strand to itself would deadlock, so the task runs in place.
    if (QThread::currentThread() == &thread_) {
      task();
      return;
    }
    QMetaObject::invokeMethod(context_, task, Qt::BlockingQueuedConnection);
  }
  double now() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  QThread thread_;
  QObject* context_ = nullptr;
};

class MainQueueStrand final : public CastStrand {
 public:
  QObject* context() override { return &context_; }
  void post(Task task) override { base::mainQueue().post(std::move(task)); }
  void postAfter(double seconds, Task task) override {
    // Sweeps out timers that are no longer active, so the list does not grow with each call.
    std::erase_if(timers_, [](const base::Timer& t) { return !t.active(); });
    timers_.push_back(base::mainQueue().postAfter(base::seconds(seconds), std::move(task)));
  }
  // Runs in place, so the caller must already be on the main thread.
  void sync(const Task& task) override { task(); }
  double now() const override { return base::toSeconds(base::mainQueue().now()); }

 private:
  QObject context_;
  std::vector<base::Timer> timers_;
};

}  // namespace

std::unique_ptr<CastStrand> CastStrand::thread(const QString& label) { return std::make_unique<ThreadStrand>(label); }
std::unique_ptr<CastStrand> CastStrand::mainQueue() { return std::make_unique<MainQueueStrand>(); }
