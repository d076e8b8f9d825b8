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
    text_.reset(atspi_accessible_get_text_iface(acc));
    if (!text_) noteFailure(t0);
  }

  std::optional<TextRange> selectedTextRange() override {
    if (!text_ || unanswered_) return std::nullopt;
    const auto t0 = Clock::now();
    g_autoptr(GError) err = nullptr;
    const gint offset = atspi_text_get_caret_offset(text_.get(), &err);
    if (err) {
      noteFailure(t0);
      return std::nullopt;
    }
    if (offset < 0) return std::nullopt;
    return TextRange{offset, 0};
  }

  std::optional<QRectF> boundsForRange(int location, int length) override {
    if (!text_ || unanswered_ || !onScreen_ || location < 0 || length < 0) return std::nullopt;
    const auto t0 = Clock::now();
    g_autoptr(GError) err = nullptr;
    g_autofree AtspiRect* r =
        length == 1
            ? atspi_text_get_character_extents(text_.get(), location, ATSPI_COORD_TYPE_SCREEN, &err)
            : atspi_text_get_range_extents(text_.get(), location, location + length, ATSPI_COORD_TYPE_SCREEN, &err);
    if (err) {
      noteFailure(t0);
      return std::nullopt;
    }
    if (!r) return std::nullopt;
    return QRectF(r->x, r->y, r->width, r->height);
  }

  std::optional<QRectF> textMarkerBounds() override { return std::nullopt; }
  bool unanswered() const override { return unanswered_; }

 private:
  void noteFailure(Clock::time_point started) {
    if (Clock::now() - started >= kNoReplyAfter) unanswered_ = true;
  }

  atspi::Owned<AtspiText> text_;
  bool unanswered_;
  const bool onScreen_;
};

class AtspiCaretSource final : public CaretSource {
 public:
  explicit AtspiCaretSource(DesktopKind kind) : wayland_(kind != DesktopKind::X11) {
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
      g_autoptr(GError) err = nullptr;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        HostLog::write(QStringLiteral("tv caret: cannot listen for focus changes: ") +
                       QString::fromUtf8(err ? err->message : "unknown error"));
      }
      findInitialFocus();
      // An application that took the focus before its accessibility bridge was up sends no focus event
      // either; while nothing is focused, look again whenever the list of applications changes.
      g_autoptr(GSource) poll = g_timeout_source_new(kAppPollMs);
      g_source_set_callback(
          poll,
          [](gpointer self) -> gboolean {
            static_cast<AtspiCaretSource*>(self)->pollApplications();
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(poll, atspi::Loop::shared().context());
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
    const atspi::Owned<AtspiStateSet> states(atspi_accessible_get_state_set(focused_.get()));
    const bool defunct = !states || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT);
    const bool unanswered = defunct && Clock::now() - t0 >= kNoReplyAfter;
    if (defunct && !unanswered) {
      setFocused(nullptr);
      fn(nullptr);
      return;
    }
    AtspiElement el(focused_.get(), unanswered, unanswered || boundsOnScreen(focused_.get()));
    fn(&el);
  }

  // Whether the element's application reports bounds in the desktop's coordinates (see the top).
  bool boundsOnScreen(AtspiAccessible* acc) {
    if (!wayland_) return true;
    g_autoptr(GError) err = nullptr;
    const guint pid = atspi_accessible_get_process_id(acc, &err);
    if (err) {
      return true;  // cannot tell: as on any desktop
    }
    const auto x = windowOwners_.showsWindow(static_cast<pid_t>(pid));
    if (!x || *x) return true;
    if (loggedWaylandApps_.insert(pid).second)
      HostLog::write(
          QStringLiteral("tv caret: the focused application shows a Wayland window, whose caret is not "
                         "in screen coordinates — the lens follows the pointer there"));
    return false;
  }

  static void onFocusEvent(AtspiEvent* ev, void* self) {
    auto* s = static_cast<AtspiCaretSource*>(self);
    if (ev->source) {
      if (ev->detail1) s->setFocused(ev->source);
      else if (ev->source == s->focused_.get()) s->setFocused(nullptr);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
  }

  void setFocused(AtspiAccessible* acc) {
    focused_.reset(acc ? static_cast<AtspiAccessible*>(g_object_ref(acc)) : nullptr);
  }

  void pollApplications() {
    const atspi::Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return;
    g_autoptr(GError) err = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &err);
    if (err) return;
    // A new application may need a moment before its focused element shows: a few tries.
    if (apps != lastAppCount_) searchesLeft_ = 3;
    lastAppCount_ = apps;
    if (focused_ || searchesLeft_ == 0) return;
    --searchesLeft_;
    findInitialFocus();
  }

  // Whatever had the focus before this source started listening sends no event; look for it.
  void findInitialFocus() {
    const atspi::Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return;
    int budget = 4000;
    const atspi::Owned<AtspiAccessible> found = search(desktop.get(), 0, budget);
    if (found && !focused_) setFocused(found.get());
  }

  // Depth-first search for a focused element.
  static atspi::Owned<AtspiAccessible> search(AtspiAccessible* node, int depth, int& budget) {
    if (--budget < 0 || depth > 40) return nullptr;
    if (depth > 0) {
      const atspi::Owned<AtspiStateSet> st(atspi_accessible_get_state_set(node));
      const bool focused = st && atspi_state_set_contains(st.get(), ATSPI_STATE_FOCUSED);
      // GTK 4 leaves SHOWING off the containers inside its windows: only VISIBLE says anything there.
      const bool hidden = st && depth > 1 && !atspi_state_set_contains(st.get(), ATSPI_STATE_SHOWING) &&
                          !atspi_state_set_contains(st.get(), ATSPI_STATE_VISIBLE);
      if (focused) return atspi::Owned<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
      if (hidden) return nullptr;
    }
    g_autoptr(GError) err = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &err);
    if (err) return nullptr;
    for (gint i = 0; i < n && budget > 0; ++i) {
      const atspi::Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
      if (!child) continue;
      if (auto hit = search(child.get(), depth + 1, budget)) return hit;
    }
    return nullptr;
  }

  std::atomic<bool> busy_{false};
  const bool wayland_;
  bool ready_ = false;
  AtspiEventListener* listener_ = nullptr;
  atspi::Owned<AtspiAccessible> focused_;  // on the source's thread only
  gint lastAppCount_ = -1;                 // on the source's thread only
  int searchesLeft_ = 0;                   // on the source's thread only
  x11::WindowOwners windowOwners_;         // on the source's thread only
  std::set<guint> loggedWaylandApps_;      // on the source's thread only
};

// The accessibility thread starts at the first query, not with the host.
class FirstUseCaret final : public CaretSource {
 public:
  explicit FirstUseCaret(DesktopKind kind) : kind_(kind) {}
  Outcome query(std::function<void(CaretElement*)> q, std::chrono::milliseconds limit) override {
    // Never destroyed: it runs on the accessibility thread for the life of the process.
    static auto* live = new AtspiCaretSource(kind_);
    return live->query(std::move(q), limit);
  }

 private:
  const DesktopKind kind_;
};

}  // namespace

std::unique_ptr<CaretSource> makeAtspiCaretSource(DesktopKind kind) { return std::make_unique<FirstUseCaret>(kind); }

}  // namespace platform
