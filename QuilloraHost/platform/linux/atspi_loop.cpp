/*
 * Runs a private GLib context on one thread and feeds it closures from other threads, so libatspi
 * is set up and used in one place.
 */
#include "platform/linux/atspi_loop.h"

#include "base/handoff.h"
#include "protocol/host_log.h"

namespace platform::atspi {

Loop& Loop::shared() {
  // Never deleted: destroying the still joinable thread_ at exit would terminate the process.
  static auto* loop = new Loop();
  return *loop;
}

Loop::Loop() {
  ctx_ = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
  // Runs for the life of the process, like the library it serves.
  thread_ = std::thread([this, loop] {
    g_main_context_push_thread_default(ctx_);
    const int rc = atspi_init();
    ready_ = rc == 0 || rc == 1;
    if (ready_) {
      atspi_set_main_context(ctx_);
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    } else {
      HostLog::write(QStringLiteral("accessibility: the accessibility bus is not reachable"));
    }
    // Entered even when the bus is unreachable, so queued work still runs and call() returns its
    // fallback without waiting out the limit.
    g_main_loop_run(loop);
  });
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
        // GLib runs this once the source is done with, so the closure is freed after its single
        // run.
        base::handoff::take(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

}  // namespace platform::atspi
