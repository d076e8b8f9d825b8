/*
 * Two serial executors behind one interface: one owns a thread that runs queued tasks and
 * repeating ticks, the other forwards both to the main queue. On the thread, a mutex guards the
 * task list and the stop flags and is released while a task or tick runs, so either may queue more
 * work. Waiting tasks go before due ticks. Finishing a queue discards its backlog and runs one
 * last task, where the owner can drop its tickers.
 */
#include "capture/capture_queue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace capture {

namespace {

using Clock = std::chrono::steady_clock;

class ThreadQueue final : public CaptureQueue {
 public:
  explicit ThreadQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] {
      // Linux rejects a thread name of more than 15 bytes plus the terminator, so a longer label
      // is cut.
      pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
      run();
    });
  }
  ~ThreadQueue() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void finish(base::Task last) override {
    {
      std::lock_guard lk(mu_);
      if (stopping_ || finishing_) return;
      tasks_.clear();
      tasks_.push_back(std::move(last));
      finishing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void async(base::Task task) override {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (finishing_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  Ticker startTicker(base::Duration first, base::Duration interval, base::Task tick) override {
    // Only the queue's own thread touches the tickers, so no lock is needed for them.
    const uint64_t id = ++lastId_;
    tickers_[id] = Entry{Clock::now() + first, interval, std::move(tick)};
    // The handle keeps a bare pointer to the queue, so it must go before the queue does.
    return Ticker([this, id] { tickers_.erase(id); });
  }

 private:
  struct Entry {
    Clock::time_point due;
    base::Duration interval;
    base::Task tick;
  };

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopping_) return;
      if (!tasks_.empty()) {
        base::Task t = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        t();
        lk.lock();
        // A task that was running when finish was called also gets here, but the last task is
        // still queued then, so the loop goes round once more to run it.
        if (finishing_ && tasks_.empty()) {
          stopping_ = true;
          return;
        }
        continue;
      }
      // The earliest due ticker, if any.
      auto next = tickers_.end();
      for (auto it = tickers_.begin(); it != tickers_.end(); ++it)
        if (next == tickers_.end() || it->second.due < next->second.due) next = it;
      if (next == tickers_.end()) {
        cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
        continue;
      }
      const auto due = next->second.due;
      if (Clock::now() < due) {
        cv_.wait_until(lk, due, [&] { return stopping_ || !tasks_.empty(); });
        continue;
      }
      const uint64_t id = next->first;
      // Set before the tick, which may erase this entry. Missed ticks shrink to one: with a 33 ms
      // interval, a tick due at 100 but run at 200 makes the next one due at 200, not 133.
      next->second.due = std::max(due + next->second.interval, Clock::now());
      base::Task tick = next->second.tick;  // a copy: the tick may cancel its own ticker
      lk.unlock();
      tick();
      lk.lock();
      (void)id;
    }
  }

  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Task> tasks_;
  bool stopping_ = false;
  bool finishing_ = false;
  std::map<uint64_t, Entry> tickers_;
  uint64_t lastId_ = 0;
  std::thread thread_;
};

class MainQueue final : public CaptureQueue {
 public:
  void finish(base::Task last) override {
    // Tasks already posted hold weak references to this token, so dropping it first turns them
    // into no-ops; the last task then runs directly in the caller.
    alive_.reset();
    last();
  }

  void async(base::Task task) override {
    if (!alive_) return;
    std::weak_ptr<int> alive = alive_;
    base::mainQueue().post([alive, task = std::move(task)] {
      if (alive.lock()) task();
    });
  }

  Ticker startTicker(base::Duration first, base::Duration interval, base::Task tick) override {
    auto repeating = std::make_shared<base::Timer>();
    auto firstTimer = std::make_shared<base::Timer>();
    *firstTimer = base::mainQueue().postAfter(first, [repeating, interval, tick] {
      *repeating = base::mainQueue().repeat(interval, tick);
      // The repeat is armed before this first tick, so a tick that cancels its own ticker stops
      // the repeat as well.
      tick();
    });
    return Ticker([repeating, firstTimer] {
      firstTimer->cancel();
      repeating->cancel();
    });
  }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::unique_ptr<CaptureQueue> CaptureQueue::thread(std::string label) {
  return std::make_unique<ThreadQueue>(std::move(label));
}
std::unique_ptr<CaptureQueue> CaptureQueue::onMainQueue() { return std::make_unique<MainQueue>(); }

}  // namespace capture
