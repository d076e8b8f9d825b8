#pragma once
// The serial queue a CaptureController runs on, with the repeating tick its lens tracking needs. In
// production it is a named thread; tests run it on the main queue so the manual clock drives every tick.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/scheduler.h"

namespace capture {

class CaptureQueue {
 public:
  // Cancels on destruction; only touched on the queue itself.
  class Ticker {
   public:
    Ticker() = default;
    explicit Ticker(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Ticker(Ticker&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
    Ticker& operator=(Ticker&& o) noexcept {
      if (this != &o) {
        cancel();
        cancel_ = std::move(o.cancel_);
        o.cancel_ = nullptr;
      }
      return *this;
    }
    ~Ticker() { cancel(); }
    void cancel() {
      if (cancel_) std::exchange(cancel_, nullptr)();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

   private:
    std::function<void()> cancel_;
  };

  virtual ~CaptureQueue() = default;
  // Any thread; tasks run in submission order. Tasks still queued when the queue is destroyed are dropped.
  virtual void async(base::Task task) = 0;
  // Drops what is still queued, runs `last` on the queue and ends the queue; later tasks are dropped.
  // Not from the queue itself.
  virtual void finish(base::Task last) = 0;
  // On the queue: runs tick after `first`, then every `interval` (a late tick is not repeated to catch up).
  virtual Ticker startTicker(base::Duration first, base::Duration interval, base::Task tick) = 0;

  static std::unique_ptr<CaptureQueue> thread(std::string label);
  static std::unique_ptr<CaptureQueue> onMainQueue();
};

}  // namespace capture
