// The caret through AT-SPI. libatspi is not thread-safe, so everything it does runs on the process's one
// accessibility thread (atspi_loop.h): the focus listener, the start-up search for an already focused
// element and the caret queries handed in by callers.
//
// On a Wayland session only an application that shows X windows (through Xwayland) reports its caret in
// the desktop's coordinates. A native Wayland application cannot know where its window is: GTK 3 and Qt
// report bounds relative to the window as if they were screen coordinates, GTK 4 reports none. Its bounds
// are not used, so the lens follows the pointer there, and that is logged once per application.
#include "platform/caret_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "platform/linux/linux_backends.h"
#include "platform/linux/atspi_loop.h"
#include "platform/linux/x11_window_owners.h"
#include "protocol/host_log.h"

namespace platform {

namespace {

using atspi::kCallTimeoutMs;
constexpr guint kAppPollMs = 500;
// A failed call that took about the whole time-out ran into it: the application did not answer. libatspi
// turns a missing reply into an ordinary error (or a defunct state set), so the time taken is what tells
// "not answering" from "no such thing".
constexpr auto kNoReplyAfter = std::chrono::milliseconds(kCallTimeoutMs * 9 / 10);

using Clock = std::chrono::steady_clock;

class AtspiElement final : public CaretElement {
 public:
  // unanswered: the application already failed to answer for this element; no call is made.
  // onScreen: its bounds are in the desktop's coordinates; otherwise none are asked for.
  AtspiElement(AtspiAccessible* acc, bool unanswered, bool onScreen) : unanswered_(unanswered), onScreen_(onScreen) {
    if (unanswered_) return;
    const auto t0 = Clock::now();
    text_ = atspi_accessible_get_text_iface(acc);
    if (!text_) noteFailure(t0);
  }
  ~AtspiElement() override {
    if (text_) g_object_unref(text_);
  }

  std::optional<TextRange> selectedTextRange() override {
    if (!text_ || unanswered_) return std::nullopt;
    const auto t0 = Clock::now();
    GError* err = nullptr;
    const gint offset = atspi_text_get_caret_offset(text_, &err);
    if (err) {
      g_error_free(err);
      noteFailure(t0);
      return std::nullopt;
    }
    if (offset < 0) return std::nullopt;
    return TextRange{offset, 0};
  }

  std::optional<QRectF> boundsForRange(int location, int length) override {
    if (!text_ || unanswered_ || !onScreen_ || location < 0 || length < 0) return std::nullopt;
    const auto t0 = Clock::now();
    GError* err = nullptr;
    AtspiRect* r = length == 1 ? atspi_text_get_character_extents(text_, location, ATSPI_COORD_TYPE_SCREEN, &err)
                               : atspi_text_get_range_extents(text_, location, location + length,
                                                              ATSPI_COORD_TYPE_SCREEN, &err);
    if (err) {
      g_error_free(err);
      if (r) g_free(r);
      noteFailure(t0);
      return std::nullopt;
    }
    if (!r) return std::nullopt;
    QRectF out(r->x, r->y, r->width, r->height);
    g_free(r);
    return out;
  }

  std::optional<QRectF> textMarkerBounds() override { return std::nullopt; }
  bool unanswered() const override { return unanswered_; }

 private:
  void noteFailure(Clock::time_point started) {
    if (Clock::now() - started >= kNoReplyAfter) unanswered_ = true;
  }

  AtspiText* text_ = nullptr;
  bool unanswered_;
  const bool onScreen_;
};

class AtspiCaretSource final : public CaretSource {
 public:
  explicit AtspiCaretSource(bool portalDesktop) : wayland_(portalDesktop) {
    atspi::Loop::shared().later([this] { run(); });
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
    atspi::Loop::shared().later([c = call] {
      c->self->runQuery(c->fn);
      {
        std::lock_guard lk(c->mu);
        c->done = true;
      }
      c->cv.notify_all();
      c->self->busy_ = false;
    });
    std::unique_lock lk(call->mu);
    return call->cv.wait_for(lk, limit, [&] { return call->done; }) ? Outcome::Answered : Outcome::TimedOut;
  }

 private:
  // On the accessibility thread, once.
  void run() {
    ready_ = atspi::Loop::shared().ready();
    if (ready_) {
      listener_ = atspi_event_listener_new(&AtspiCaretSource::onFocusEvent, this, nullptr);
      GError* err = nullptr;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        HostLog::write(QStringLiteral("tv caret: cannot listen for focus changes: ") +
                       QString::fromUtf8(err ? err->message : "unknown error"));
      }
      if (err) g_error_free(err);
      findInitialFocus();
      // An application that took the focus before its accessibility bridge was up sends no focus event
      // either; while nothing is focused, look again whenever the list of applications changes.
      GSource* poll = g_timeout_source_new(kAppPollMs);
      g_source_set_callback(
          poll,
          [](gpointer self) -> gboolean {
            static_cast<AtspiCaretSource*>(self)->pollApplications();
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(poll, atspi::Loop::shared().context());
      g_source_unref(poll);
    } else {
      HostLog::write(QStringLiteral("tv caret: the accessibility bus is not reachable"));
    }
  }

  void runQuery(const std::function<void(CaretElement*)>& fn) {
    if (!focused_) {
      fn(nullptr);
      return;
    }
    // An element whose application went away no longer counts as focused; one whose application does not
    // answer keeps the focus (libatspi reports both as defunct), so its caret is found again once it does.
    const auto t0 = Clock::now();
    AtspiStateSet* states = atspi_accessible_get_state_set(focused_);
    const bool defunct = !states || atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    if (states) g_object_unref(states);
    const bool unanswered = defunct && Clock::now() - t0 >= kNoReplyAfter;
    if (defunct && !unanswered) {
      setFocused(nullptr);
      fn(nullptr);
      return;
    }
    AtspiElement el(focused_, unanswered, unanswered || boundsOnScreen(focused_));
    fn(&el);
  }

  // Whether the element's application reports bounds in the desktop's coordinates (see the top).
  bool boundsOnScreen(AtspiAccessible* acc) {
    if (!wayland_) return true;
    GError* err = nullptr;
    const guint pid = atspi_accessible_get_process_id(acc, &err);
    if (err) {
      g_error_free(err);
      return true;  // cannot tell: as on any desktop
    }
    const auto x = windowOwners_.showsWindow(static_cast<pid_t>(pid));
    if (!x || *x) return true;
    if (loggedWaylandApps_.insert(pid).second)
      HostLog::write(QStringLiteral("tv caret: the focused application shows a Wayland window, whose caret is not "
                                    "in screen coordinates — the lens follows the pointer there"));
    return false;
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

  void pollApplications() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    GError* err = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &err);
    g_object_unref(desktop);
    if (err) {
      g_error_free(err);
      return;
    }
    // A new application may need a moment before its focused element shows: a few tries.
    if (apps != lastAppCount_) searchesLeft_ = 3;
    lastAppCount_ = apps;
    if (focused_ || searchesLeft_ == 0) return;
    --searchesLeft_;
    findInitialFocus();
  }

  // Whatever had the focus before this source started listening sends no event; look for it.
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
      // GTK 4 leaves SHOWING off the containers inside its windows: only VISIBLE says anything there.
      const bool hidden = st && depth > 1 && !atspi_state_set_contains(st, ATSPI_STATE_SHOWING) &&
                          !atspi_state_set_contains(st, ATSPI_STATE_VISIBLE);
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

  std::atomic<bool> busy_{false};
  const bool wayland_;
  bool ready_ = false;
  AtspiEventListener* listener_ = nullptr;
  AtspiAccessible* focused_ = nullptr;  // on the source's thread only
  gint lastAppCount_ = -1;              // on the source's thread only
  int searchesLeft_ = 0;                // on the source's thread only
  x11::WindowOwners windowOwners_;      // on the source's thread only
  std::set<guint> loggedWaylandApps_;   // on the source's thread only
};

// The accessibility thread starts at the first query, not with the host.
class FirstUseCaret final : public CaretSource {
 public:
  explicit FirstUseCaret(bool portalDesktop) : portalDesktop_(portalDesktop) {}
  Outcome query(std::function<void(CaretElement*)> q, std::chrono::milliseconds limit) override {
    // Never destroyed: it runs on the accessibility thread for the life of the process.
    static auto* live = new AtspiCaretSource(portalDesktop_);
    return live->query(std::move(q), limit);
  }

 private:
  const bool portalDesktop_;
};

}  // namespace

std::unique_ptr<CaretSource> makeAtspiCaretSource(bool portalDesktop) {
  return std::make_unique<FirstUseCaret>(portalDesktop);
}

}  // namespace platform
