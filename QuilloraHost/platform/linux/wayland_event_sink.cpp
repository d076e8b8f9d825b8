// Synthetic input on a Wayland session, through the desktop portal's remote-desktop session.
//
// Keys go as keysyms: the compositor finds their key on its current layout and presses Shift itself for a
// keysym on the shifted level. It cannot type a keysym that has no key (it has no spare keycodes to remap
// as XTest does), so such characters of a text are skipped here and the batch logs once that it skipped
// some. Which keysyms have a key is read from the layout Xwayland was given (the first group's two levels,
// those reached with at most Shift; keys beyond X's keycode 255 are not seen there, so their few symbols
// are skipped too). The pointer moves by distances (the compositor keeps it on its screens); a move to a
// point (pointing, leaving manual follow, a screen edge) goes to that point of the session's screen-cast
// stream that shows it, which the portal offers as the only way to place the pointer. Everything pressed is tracked so that it can be let
// go when the phone leaves; a new portal session has fresh devices with nothing pressed.
// Where the session's portal gives an EIS connection, the same events go through it instead (eis_event_sink.h),
// and the keysyms a text can use are those of the EIS keyboard's keymap. Each desktop's way with wheel steps
// is in wayland_scroll.h.
// Qt and project headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include <QString>
#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <memory>
#include <set>
#include <unordered_set>

#include "platform/event_sink.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/eis_event_sink.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/wayland_scroll.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_cursor.h"
#include "platform/linux/portal_remote_desktop.h"
#include "protocol/host_log.h"

#include "platform/linux/x11_connection.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
// The layout is read again after this long, so a layout switch by the user is picked up.
constexpr auto kLayoutMaxAge = std::chrono::seconds(2);

// evdev's BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;

// The keysyms the compositor's current layout can type, as Xwayland has that layout.
class LayoutKeysyms {
 public:
  bool has(Keysym sym) {
    load();
    return syms_.count(sym) != 0;
  }

 private:
  void load() {
    if (loadedAt_ && Clock::now() - *loadedAt_ < kLayoutMaxAge) return;
    loadedAt_ = Clock::now();
    if (!conn_ || !conn_->ok()) conn_ = std::make_unique<x11::Connection>();
    syms_.clear();
    if (!conn_->ok()) return;
    ::Display* d = conn_->get();
    int minKc = 8, maxKc = 255, per = 0;
    XDisplayKeycodes(d, &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    if (!map) return;
    const int levels = std::min(per, 2);
    for (int kc = 0; kc <= maxKc - minKc; ++kc)
      for (int level = 0; level < levels; ++level)
        if (KeySym s = map[size_t(kc) * size_t(per) + size_t(level)]; s != NoSymbol) syms_.insert(Keysym(s));
    XFree(map);
  }

  std::unique_ptr<x11::Connection> conn_;
  std::unordered_set<Keysym> syms_;
  std::optional<Clock::time_point> loadedAt_;
};

class WaylandEventSink final : public EventSink {
 public:
  WaylandEventSink(portal::RemoteDesktop& session, DisplaySource& displays, wayland::CursorState* cursor,
                   std::shared_ptr<const wayland::Mapping> mapping)
      : session_(session),
        displays_(displays),
        cursor_(cursor),
        mapping_(std::move(mapping)),
        eis_(eis::Input::make()) {
    // The EIS connection is taken up as soon as the session starts, so its devices are ready by the first event.
    rd().subscribe([alive = std::weak_ptr<bool>(alive_), this] {
      if (alive.lock()) sync();
    });
  }

  void postKey(Keysym key, bool down, std::optional<Modifiers> mods) override {
    sync();
    if (key == 0) return;
    if (mods) applyModifiers(*mods);
    press(key, down);
  }

  void holdModifiers(Modifiers mods, bool down) override {
    sync();
    if (down) held_ |= mods;
    else held_ &= ~mods;
    for (const auto& m : keysyms::kModifierKeys)
      if (any(mods & m.mod)) setModifier(m.mod, down);
  }

  void postText(std::u16string_view units) override {
    sync();
    keysyms::eachCharacter(units, [&](Keysym sym) {
      if (sym == 0) return;
      if (eisActive() ? !eis_->hasKeysym(sym) : !layout_.has(sym)) {
        skipped_ = true;
        return;
      }
      applyModifiers(Modifiers{});
      press(sym, true);
      press(sym, false);
    });
  }

  void movePointer(QPointF to) override { moveTo(to); }

  bool movePointerBy(double dx, double dy) override {
    sync();
    if (dx == 0 && dy == 0) return true;
    if (eisActive()) eis_->motion(dx, dy);
    else rd().pointerMotion(dx, dy);
    if (cursor_) cursor_->movedBy(QPointF(dx, dy));
    return true;
  }

  void postButton(Button button, bool down, std::optional<Modifiers> mods) override {
    sync();
    if (mods) applyModifiers(*mods);
    const int32_t code = button == Button::right ? kBtnRight : button == Button::middle ? kBtnMiddle : kBtnLeft;
    if (down) buttons_.insert(code);
    else buttons_.erase(code);
    sendButton(code, down);
  }

  void postWheel(int32_t up, int32_t left, Modifiers mods) override {
    sync();
    if (up == 0 && left == 0) return;
    applyModifiers(mods);
    const bool viaEis = eisActive();
    const wayland::Scroll s = wayland::scrollFor(
        mapping_->compositor(), viaEis ? wayland::InputPath::eis : wayland::InputPath::notify, up, left);
    if (s.kind == wayland::Scroll::Kind::smooth) {
      rd().pointerAxis(s.dx, s.dy);
    } else if (s.kind == wayland::Scroll::Kind::discrete) {
      if (viaEis) eis_->scroll(s.stepsX, s.stepsY);
      else if (s.stepsY != 0) rd().pointerAxisDiscrete(0, s.stepsY);
      else rd().pointerAxisDiscrete(1, s.stepsX);
    }
  }

  std::optional<QPointF> pointerLocation() override { return std::nullopt; }

  // There is no move without an event on Wayland: the pointer goes there as a move of the virtual pointer.
  void warpPointer(QPointF to) override { moveTo(to); }

  void settle() override {
    sync();
    applyModifiers(held_);
    if (eis_ && eis_->takeSkipped()) skipped_ = true;
    if (skipped_) {
      skipped_ = false;
      HostLog::write(QStringLiteral("input: some characters have no key on this keyboard layout and were not typed"));
    }
  }

  void releaseAll() override {
    sync();
    held_ = Modifiers{};
    current_ = Modifiers{};
    for (Keysym k : std::set<Keysym>(pressed_)) press(k, false);
    for (int32_t b : std::set<int32_t>(buttons_)) sendButton(b, false);
    buttons_.clear();
  }

 private:
  portal::RemoteDesktop& rd() const { return session_; }

  // A new session has new devices: nothing of ours is pressed there. One that ends takes its EIS
  // connection, and what it held, along.
  void sync() {
    const bool started = rd().state() == portal::RemoteDesktop::State::started;
    if (eis_ && eisOpen_ && (!started || rd().generation() != generation_)) {
      eis_->close();
      eisOpen_ = false;
    }
    if (rd().generation() == generation_) return;
    if (!started) return;  // not yet: the next started session is new
    generation_ = rd().generation();
    pressed_.clear();
    buttons_.clear();
    current_ = Modifiers{};
    if (eis_ && rd().usesEis()) {
      if (const int fd = rd().takeEisFd(); fd >= 0) {
        eis_->open(fd);
        eisOpen_ = true;
      }
    }
  }

  bool eisActive() const { return eisOpen_ && rd().state() == portal::RemoteDesktop::State::started; }

  void press(Keysym key, bool down) {
    if (down) pressed_.insert(key);
    else pressed_.erase(key);
    if (eisActive()) eis_->key(key, down);
    else rd().keysym(key, down);
  }

  void sendButton(int32_t code, bool down) {
    if (eisActive()) eis_->button(code, down);
    else rd().pointerButton(code, down);
  }

  void setModifier(Modifiers mod, bool down) {
    if (any(current_ & mod) == down) return;
    for (const auto& m : keysyms::kModifierKeys) {
      if (m.mod != mod) continue;
      press(m.sym, down);
      if (down) current_ |= mod;
      else current_ &= ~mod;
    }
  }

  // Makes the pressed modifiers exactly `mods`, releasing first (as the X11 backend does).
  void applyModifiers(Modifiers mods) {
    for (const auto& m : keysyms::kModifierKeys)
      if (!any(mods & m.mod)) setModifier(m.mod, false);
    for (const auto& m : keysyms::kModifierKeys)
      if (any(mods & m.mod)) setModifier(m.mod, true);
  }

  void moveTo(QPointF to) {
    sync();
    if (rd().state() != portal::RemoteDesktop::State::started) return;  // dropped like all input then
    // The desktop's point in the stream's own measure (see wayland_coordinates.h).
    const wayland::Coordinates c = mapping_->current(rd().screenCast(), displays_);
    if (auto sp = c.absolute(to)) {
      if (cursor_) cursor_->movedTo(to);
      if (eisActive()) return eis_->moveTo(c, sp->nodeId, to);
      rd().pointerMotionAbsolute(sp->nodeId, sp->at.x(), sp->at.y());
      if (!sp->then.isNull()) rd().pointerMotion(sp->then.x(), sp->then.y());
      return;
    }
    if (warpLogged_) return;
    warpLogged_ = true;
    HostLog::write(
        QStringLiteral("input: the desktop shares no screen with this session, so the pointer cannot be "
                       "moved to a point; skipped"));
  }

  portal::RemoteDesktop& session_;
  DisplaySource& displays_;
  wayland::CursorState* const cursor_;  // the desktop's, told of our own moves; null in tests of the sink alone
  const std::shared_ptr<const wayland::Mapping> mapping_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<eis::Input> eis_;
  bool eisOpen_ = false;
  LayoutKeysyms layout_;
  uint32_t generation_ = 0;
  std::set<Keysym> pressed_;
  std::set<int32_t> buttons_;
  Modifiers held_{};
  Modifiers current_{};
  bool skipped_ = false;
  bool warpLogged_ = false;
};

}  // namespace

std::unique_ptr<EventSink> makeWaylandEventSink(portal::RemoteDesktop& session, DisplaySource& displays,
                                                wayland::CursorState* cursor,
                                                std::shared_ptr<const wayland::Mapping> mapping) {
  return std::make_unique<WaylandEventSink>(session, displays, cursor, std::move(mapping));
}

}  // namespace platform
