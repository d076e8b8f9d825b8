#include "platform/linux/atspi_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/handoff.h"
#include "protocol/host_log.h"

namespace platform::atspi {

Loop& Loop::shared() {
  static auto* loop = new Loop();
  return *loop;
}

Loop::Loop() {
  ctx_ = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
  // Runs for the life of the process, like the library it serves.
  thread_ = std::thread([this, loop] {
    g_main_context_push_thread_default(ctx_);
    start();
    g_main_loop_run(loop);
  });
}

// atspi_init() hands the accessibility bus to GLib's global context, and only atspi_set_main_context() moves
// it here. Between the two, whichever thread iterates the global context (Qt's GUI thread does) would
// dispatch the bus beside this thread and corrupt the library's state. So that part runs where no other
// thread can iterate the global context: here while this thread owns it, else on the thread that does.
// The connection is made first, so the part that holds the global context does no blocking call.
void Loop::start() {
  if (!atspi_get_a11y_bus()) {
    HostLog::write(QStringLiteral("accessibility: the accessibility bus is not reachable"));
    return;
  }
  struct Setup {
    Loop* self = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } setup;
  setup.self = this;
  const auto run = [](gpointer p) -> gboolean {
    auto* s = static_cast<Setup*>(p);
    const int rc = atspi_init();
    const bool up = rc == 0 || rc == 1;
    if (up) {
      atspi_set_main_context(s->self->ctx_);
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    }
    std::lock_guard lk(s->mu);
    s->self->ready_ = up;
    s->done = true;
    s->cv.notify_all();
    return G_SOURCE_REMOVE;
  };
  GMainContext* global = g_main_context_default();
  if (g_main_context_acquire(global)) {
    run(&setup);
    g_main_context_release(global);
  } else {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, run, &setup, nullptr);
    g_source_attach(idle, global);
    std::unique_lock lk(setup.mu);
    while (!setup.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return setup.done; })) {
      // The thread that owned the global context may have stopped iterating it: then run it here.
      lk.unlock();
      if (g_main_context_acquire(global)) {
        bool ran;
        {
          std::lock_guard check(setup.mu);
          ran = setup.done;
        }
        if (!ran) {  // not dispatched, as that needs the ownership this thread holds
          g_source_destroy(idle);
          run(&setup);
        }
        g_main_context_release(global);
      }
      lk.lock();
    }
    g_source_unref(idle);
  }
  if (!ready_) HostLog::write(QStringLiteral("accessibility: the accessibility bus is not reachable"));
}

void Loop::later(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  base::handoff::publish(held);
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        base::handoff::take(p);
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      held,
      [](gpointer p) {
        base::handoff::take(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

}  // namespace platform::atspi
