#pragma once
// The one thread on which this process uses libatspi. The library is not thread-safe and its calls iterate
// a GLib main context, so the caret source and the accessibility tree share this thread and its context;
// callers hand work in and, where they need an answer, wait a bounded time for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#ifdef signals
#undef signals  // GLib headers use the word as a name
#define QUILLORA_RESTORE_SIGNALS
#endif
#include <atspi/atspi.h>
#ifdef QUILLORA_RESTORE_SIGNALS
#define signals Q_SIGNALS
#undef QUILLORA_RESTORE_SIGNALS
#endif

namespace platform::atspi {

// Holds one reference of a GObject: libatspi's types declare no g_autoptr cleanup.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Each D-Bus call to an application times out after this long.
constexpr int kCallTimeoutMs = 250;

class Loop {
 public:
  // Started on first use; lives as long as the process: libatspi cannot be shut down and started again.
  static Loop& shared();

  GMainContext* context() const { return ctx_; }
  // Whether libatspi came up; only meaningful on the loop's thread, after start.
  bool ready() const { return ready_; }
  // Runs fn on the loop's thread (at once when called there); nobody waits.
  void later(std::function<void()> fn);

  // Runs fn on the loop's thread and returns its result, or fallback when it did not finish within limit
  // (it still finishes later, so it must capture only what stays valid).
  template <class R>
  R call(std::function<R()> fn, R fallback, std::chrono::milliseconds limit) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      R result;
    };
    auto st = std::make_shared<State>();
    st->result = fallback;
    later([this, st, fn = std::move(fn)] {
      R r = ready_ ? fn() : st->result;
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
      st->done = true;
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    if (!st->cv.wait_for(lk, limit, [&] { return st->done; })) return fallback;
    return st->result;
  }

 private:
  Loop();
  GMainContext* ctx_ = nullptr;
  bool ready_ = false;  // written before the loop runs any task
  std::thread thread_;
};

}  // namespace platform::atspi
