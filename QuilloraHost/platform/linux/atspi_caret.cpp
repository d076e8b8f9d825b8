// The caret through AT-SPI. libatspi is not thread-safe, so everything it does runs on one thread with its
// own GLib main context: the focus listener, the start-up search for an already focused element and the
// caret queries handed in by callers. Each D-Bus call to an application times out after 0.25 s.
#include "platform/caret_source.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/host_log.h"

#ifdef signals
#undef signals  // GLib headers use the word as a name
#define QUILLORA_RESTORE_SIGNALS
#endif
#include <atspi/atspi.h>
#ifdef QUILLORA_RESTORE_SIGNALS
#define signals Q_SIGNALS
#endif

namespace platform {

namespace {

constexpr int kCallTimeoutMs = 250;

class AtspiElement final : public CaretElement {
 public:
  explicit AtspiElement(AtspiAccessible* acc) : text_(atspi_accessible_get_text_iface(acc)) {}
  ~AtspiElement() override {
    if (text_) g_object_unref(text_);
  }

  std::optional<TextRange> selectedTextRange() override {
    if (!text_) return std::nullopt;
    GError* err = nullptr;
    const gint offset = atspi_text_get_caret_offset(text_, &err);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    if (offset < 0) return std::nullopt;
    return TextRange{offset, 0};
  }

  std::optional<QRectF> boundsForRange(int location, int length) override {
    if (!text_ || location < 0 || length < 0) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* r = length == 1 ? atspi_text_get_character_extents(text_, location, ATSPI_COORD_TYPE_SCREEN, &err)
                               : atspi_text_get_range_extents(text_, location, location + length,
                                                              ATSPI_COORD_TYPE_SCREEN, &err);
    if (err) {
      g_error_free(err);
      if (r) g_free(r);
      return std::nullopt;
    }
    if (!r) return std::nullopt;
    QRectF out(r->x, r->y, r->width, r->height);
    g_free(r);
    return out;
  }

  std::optional<QRectF> textMarkerBounds() override { return std::nullopt; }

 private:
  AtspiText* text_;
};

class AtspiCaretSource final : public CaretSource {
 public:
  AtspiCaretSource() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
  }
  // Lives as long as the process: libatspi cannot be shut down and started again.

  Outcome query(std::function<void(CaretElement*)> query, std::chrono::milliseconds limit) override {
    struct Call {
      AtspiCaretSource* self;
      std::function<void(CaretElement*)> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    if (busy_.exchange(true)) return Outcome::Busy;
    auto call = std::make_shared<Call>();
    call->self = this;
    call->fn = std::move(query);
    auto* held = new std::shared_ptr<Call>(call);
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& c = *static_cast<std::shared_ptr<Call>*>(p);
          c->self->runQuery(c->fn);
          {
            std::lock_guard lk(c->mu);
            c->done = true;
          }
          c->cv.notify_all();
          c->self->busy_ = false;
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
    std::unique_lock lk(call->mu);
    return call->cv.wait_for(lk, limit, [&] { return call->done; }) ? Outcome::Answered : Outcome::TimedOut;
  }

 private:
  void run() {
    g_main_context_push_thread_default(ctx_);
    const int rc = atspi_init();
    ready_ = rc == 0 || rc == 1;
    if (ready_) {
      atspi_set_main_context(ctx_);
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
      listener_ = atspi_event_listener_new(&AtspiCaretSource::onFocusEvent, this, nullptr);
      GError* err = nullptr;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        HostLog::write(QStringLiteral("tv caret: cannot listen for focus changes: ") +
                       QString::fromUtf8(err ? err->message : "unknown error"));
      }
      if (err) g_error_free(err);
      findInitialFocus();
    } else {
      HostLog::write(QStringLiteral("tv caret: the accessibility bus is not reachable"));
    }
    g_main_loop_run(loop_);
  }

  void runQuery(const std::function<void(CaretElement*)>& fn) {
    if (!focused_) {
      fn(nullptr);
      return;
    }
    // An element whose application went away no longer counts as focused.
    AtspiStateSet* states = atspi_accessible_get_state_set(focused_);
    const bool gone = !states || atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    if (states) g_object_unref(states);
    if (gone) {
      setFocused(nullptr);
      fn(nullptr);
      return;
    }
    AtspiElement el(focused_);
    fn(&el);
  }

  static void onFocusEvent(AtspiEvent* ev, void* self) {
    auto* s = static_cast<AtspiCaretSource*>(self);
    if (ev->source) {
      if (ev->detail1)
        s->setFocused(ev->source);
      else if (ev->source == s->focused_)
        s->setFocused(nullptr);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
  }

  void setFocused(AtspiAccessible* acc) {
    if (acc) g_object_ref(acc);
    if (focused_) g_object_unref(focused_);
    focused_ = acc;
  }

  // Whatever had the focus before this source started listening sends no event; look for it once.
  void findInitialFocus() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    int budget = 4000;
    AtspiAccessible* found = search(desktop, 0, budget);
    g_object_unref(desktop);
    if (found && !focused_) setFocused(found);
    if (found) g_object_unref(found);
  }

  // Depth-first search for a focused element; returns a new reference or null.
  static AtspiAccessible* search(AtspiAccessible* node, int depth, int& budget) {
    if (--budget < 0 || depth > 40) return nullptr;
    if (depth > 0) {
      AtspiStateSet* st = atspi_accessible_get_state_set(node);
      const bool focused = st && atspi_state_set_contains(st, ATSPI_STATE_FOCUSED);
      const bool hidden = st && depth > 1 && !atspi_state_set_contains(st, ATSPI_STATE_SHOWING);
      if (st) g_object_unref(st);
      if (focused) return static_cast<AtspiAccessible*>(g_object_ref(node));
      if (hidden) return nullptr;
    }
    GError* err = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &err);
    if (err) {
      g_error_free(err);
      return nullptr;
    }
    for (gint i = 0; i < n && budget > 0; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (!child) continue;
      AtspiAccessible* hit = search(child, depth + 1, budget);
      g_object_unref(child);
      if (hit) return hit;
    }
    return nullptr;
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> busy_{false};
  bool ready_ = false;
  AtspiEventListener* listener_ = nullptr;
  AtspiAccessible* focused_ = nullptr;  // on the source's thread only
};

std::atomic<CaretSource*> g_override{nullptr};

}  // namespace

CaretSource& caretSource() {
  if (auto* s = g_override.load(std::memory_order_acquire)) return *s;
  // Never destroyed: its thread runs for the life of the process.
  static auto* live = new AtspiCaretSource();
  return *live;
}

void setCaretSourceForTesting(CaretSource* s) { g_override.store(s, std::memory_order_release); }

}  // namespace platform
