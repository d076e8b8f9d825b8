// Synthetic input through XTest.
//
// Keysyms are typed with the keycodes of the live keymap. Keysyms and characters that the keymap lacks
// are typed through a small pool of spare keycodes that are remapped to the needed keysym. Clients
// translate a keycode with the mapping they fetch after the MappingNotify, so a pool keycode is remapped
// again only after it rested for a while: remapping one keycode per character mistypes long strings.
// Qt and project headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "platform/event_sink.h"
#include "platform/linux/linux_backends.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <X11/XF86keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/keysyms.h"
#include "platform/linux/x11_connection.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A pool keycode is remapped only after this long since its last press, so that clients have handled the
// previous mapping of it before it changes.
constexpr auto kPoolRest = std::chrono::milliseconds(100);
constexpr size_t kPoolMax = 16;
// The keymap is read again after this long, so a layout switch by the user is picked up.
constexpr auto kKeymapMaxAge = std::chrono::seconds(2);

// The keysyms the callers spell themselves must be X's.
static_assert(keysym::space == XK_space && keysym::minus == XK_minus && keysym::equal == XK_equal &&
              keysym::grave == XK_grave);
static_assert(keysym::BackSpace == XK_BackSpace && keysym::Tab == XK_Tab && keysym::Return == XK_Return &&
              keysym::Escape == XK_Escape && keysym::Delete == XK_Delete);
static_assert(keysym::Home == XK_Home && keysym::Left == XK_Left && keysym::Up == XK_Up && keysym::Right == XK_Right &&
              keysym::Down == XK_Down && keysym::End == XK_End);
static_assert(keysym::KP_Enter == XK_KP_Enter && keysym::KP_Multiply == XK_KP_Multiply && keysym::KP_Add == XK_KP_Add &&
              keysym::KP_Subtract == XK_KP_Subtract && keysym::KP_Decimal == XK_KP_Decimal &&
              keysym::KP_Divide == XK_KP_Divide);
static_assert(keysym::KP_0 == XK_KP_0 && keysym::KP_1 == XK_KP_1 && keysym::KP_2 == XK_KP_2 &&
              keysym::KP_3 == XK_KP_3 && keysym::KP_4 == XK_KP_4 && keysym::KP_5 == XK_KP_5 &&
              keysym::KP_6 == XK_KP_6 && keysym::KP_7 == XK_KP_7 && keysym::KP_8 == XK_KP_8 && keysym::KP_9 == XK_KP_9);
static_assert(keysym::F1 == XK_F1 && keysym::F2 == XK_F2 && keysym::F3 == XK_F3 && keysym::F4 == XK_F4 &&
              keysym::F5 == XK_F5 && keysym::F6 == XK_F6 && keysym::F7 == XK_F7 && keysym::F8 == XK_F8 &&
              keysym::F9 == XK_F9 && keysym::F10 == XK_F10 && keysym::F11 == XK_F11 && keysym::F12 == XK_F12);
static_assert(keysym::XF86MonBrightnessUp == XF86XK_MonBrightnessUp &&
              keysym::XF86MonBrightnessDown == XF86XK_MonBrightnessDown &&
              keysym::XF86AudioLowerVolume == XF86XK_AudioLowerVolume && keysym::XF86AudioMute == XF86XK_AudioMute &&
              keysym::XF86AudioRaiseVolume == XF86XK_AudioRaiseVolume && keysym::XF86AudioPlay == XF86XK_AudioPlay &&
              keysym::XF86AudioPrev == XF86XK_AudioPrev && keysym::XF86AudioNext == XF86XK_AudioNext &&
              keysym::XF86AudioRewind == XF86XK_AudioRewind && keysym::XF86AudioForward == XF86XK_AudioForward);

static_assert(keysyms::kShift_L == XK_Shift_L && keysyms::kControl_L == XK_Control_L &&
              keysyms::kControl_R == XK_Control_R && keysyms::kAlt_L == XK_Alt_L && keysyms::kSuper_L == XK_Super_L);
constexpr const auto& kModifierKeysyms = keysyms::kModifierKeys;

int toXCoordinate(double v) {
  // XTest and the pointer take 16-bit coordinates; anything else is limited before it becomes an integer.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::floor(std::clamp(v, -32768.0, 32767.0)));
}

class X11EventSink final : public EventSink {
 public:
  ~X11EventSink() override {
    if (!conn_ || !conn_->ok()) return;
    applyModifiers(Modifiers{});
    // Give the spare keycodes back to the keymap as they were.
    for (const auto& slot : pool_) {
      if (slot.sym == NoSymbol) continue;
      std::vector<KeySym> none(perKeycode_, NoSymbol);
      XChangeKeyboardMapping(conn_->get(), slot.keycode, perKeycode_, none.data(), 1);
    }
    XSync(conn_->get(), False);
  }

  void postKey(Keysym key, bool down, std::optional<Modifiers> mods) override {
    ::Display* d = dpy();
    if (!d || key == NoSymbol) return;
    Target t = keycodeFor(key);
    if (!t.keycode) return;
    if (mods) applyModifiers(*mods | (t.shift ? Modifiers::Shift : Modifiers{}));
    XTestFakeKeyEvent(d, t.keycode, down ? True : False, CurrentTime);
    if (!down && t.pooled) markPoolUse(t.keycode);
  }

  void holdModifiers(Modifiers mods, bool down) override {
    if (!dpy()) return;
    if (down) held_ |= mods;
    else held_ &= ~mods;
    for (const auto& m : kModifierKeysyms)
      if (any(mods & m.mod)) setModifier(m.mod, down);
  }

  void postText(std::u16string_view units) override {
    ::Display* d = dpy();
    if (!d) return;
    liftCapsLock();
    keysyms::eachCharacter(units, [&](Keysym sym) {
      if (sym == NoSymbol) return;
      Target t = keycodeFor(sym);
      if (!t.keycode) return;
      applyModifiers(t.shift ? Modifiers::Shift : Modifiers{});
      XTestFakeKeyEvent(d, t.keycode, True, CurrentTime);
      XTestFakeKeyEvent(d, t.keycode, False, CurrentTime);
      if (t.pooled) markPoolUse(t.keycode);
    });
  }

  void movePointer(QPointF to) override {
    ::Display* d = dpy();
    if (!d) return;
    XTestFakeMotionEvent(d, DefaultScreen(d), toXCoordinate(to.x()), toXCoordinate(to.y()), CurrentTime);
  }

  void postButton(Button button, bool down, std::optional<Modifiers> mods) override {
    ::Display* d = dpy();
    if (!d) return;
    if (mods) applyModifiers(*mods);
    unsigned xButton = button == Button::right ? 3 : button == Button::middle ? 2 : 1;
    XTestFakeButtonEvent(d, xButton, down ? True : False, CurrentTime);
  }

  void postWheel(int32_t up, int32_t left, Modifiers mods) override {
    ::Display* d = dpy();
    if (!d) return;
    applyModifiers(mods);
    // Buttons 4/5 scroll up/down, 6/7 left/right, one click per line.
    auto clicks = [&](int32_t n, unsigned positive, unsigned negative) {
      unsigned b = n > 0 ? positive : negative;
      int64_t count = n > 0 ? int64_t(n) : -int64_t(n);
      for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
    };
    clicks(up, 4, 5);
    clicks(left, 6, 7);
  }

  std::optional<QPointF> pointerLocation() override {
    ::Display* d = dpy();
    if (!d) return std::nullopt;
    Window rootRet, childRet;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, DefaultRootWindow(d), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return QPointF(rx, ry);
  }

  void warpPointer(QPointF to) override {
    ::Display* d = dpy();
    if (!d) return;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, toXCoordinate(to.x()), toXCoordinate(to.y()));
    XFlush(d);
  }

  void settle() override {
    if (!dpy()) return;
    applyModifiers(held_);
    if (capsLifted_) {
      tapCapsLock();
      capsLifted_ = false;
    }
    capsChecked_ = false;
    // Nothing is selected on this connection, but every client gets MappingNotify; read them away so
    // they do not pile up (XPending also flushes).
    ::Display* d = conn_->get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }

 private:
  struct Target {
    KeyCode keycode = 0;
    bool shift = false;   // the keysym is on the keycode's shifted level
    bool pooled = false;  // a spare keycode remapped for it
  };
  struct PoolSlot {
    KeyCode keycode = 0;
    KeySym sym = NoSymbol;
    Clock::time_point lastUsed{};
  };

  ::Display* dpy() {
    if (conn_ && conn_->ok()) return conn_->get();
    // New (or restarted) server: nothing of ours is pressed there, and its keymap is unknown.
    conn_ = std::make_unique<x11::Connection>();
    held_ = current_ = Modifiers{};
    capsLifted_ = false;
    keymap_.clear();
    pool_.clear();
    if (!conn_->ok()) return nullptr;
    int ev, err, major, minor;
    if (!XTestQueryExtension(conn_->get(), &ev, &err, &major, &minor)) return nullptr;
    XDisplayKeycodes(conn_->get(), &minKeycode_, &maxKeycode_);
    return conn_->get();
  }

  void loadKeymap(bool force) {
    if (!force && !keymap_.empty() && Clock::now() - keymapAt_ < kKeymapMaxAge) return;
    ::Display* d = conn_->get();
    int count = maxKeycode_ - minKeycode_ + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode_), count, &per);
    keymap_.clear();
    perKeycode_ = 0;
    if (!syms) return;
    perKeycode_ = per;
    keymap_.assign(syms, syms + size_t(count) * size_t(per));
    XFree(syms);
    keymapAt_ = Clock::now();
    if (pool_.empty()) {
      // Spare keycodes: those without any keysym, highest first (the low ones are the ordinary keys).
      for (int kc = maxKeycode_; kc > minKeycode_ && pool_.size() < kPoolMax; --kc) {
        const KeySym* row = &keymap_[size_t(kc - minKeycode_) * size_t(per)];
        if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }))
          pool_.push_back(PoolSlot{static_cast<KeyCode>(kc), NoSymbol, {}});
      }
    } else {
      // Someone else may have taken a spare keycode meanwhile; forget what we assumed of it.
      for (auto& slot : pool_) {
        KeySym now = keymap_[size_t(slot.keycode - minKeycode_) * size_t(per)];
        if (now != slot.sym) slot.sym = NoSymbol;
      }
    }
  }

  bool isPoolKeycode(KeyCode kc) const {
    return std::any_of(pool_.begin(), pool_.end(), [kc](const PoolSlot& s) { return s.keycode == kc; });
  }

  Target keycodeFor(KeySym sym) {
    loadKeymap(false);
    if (perKeycode_ > 0) {
      // Only the first group's two levels: those are reachable with Shift alone.
      int levels = std::min(perKeycode_, 2);
      for (int level = 0; level < levels; ++level) {
        for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
          if (keymap_[size_t(kc - minKeycode_) * size_t(perKeycode_) + size_t(level)] != sym) continue;
          if (isPoolKeycode(static_cast<KeyCode>(kc))) continue;
          return Target{static_cast<KeyCode>(kc), level == 1, false};
        }
      }
    }
    return poolKeycodeFor(sym);
  }

  Target poolKeycodeFor(KeySym sym) {
    if (pool_.empty() || perKeycode_ <= 0) return {};
    for (auto& slot : pool_)
      if (slot.sym == sym) return Target{slot.keycode, false, true};
    auto lru = std::min_element(pool_.begin(), pool_.end(),
                                [](const PoolSlot& a, const PoolSlot& b) { return a.lastUsed < b.lastUsed; });
    auto rested = lru->lastUsed + kPoolRest;
    if (Clock::now() < rested) {
      // Every spare keycode was used just now: let clients catch up before one changes meaning.
      XSync(conn_->get(), False);
      std::this_thread::sleep_until(rested);
    }
    // Every level carries the keysym, so no modifier state (and no case rule of the server) changes it.
    std::vector<KeySym> row(perKeycode_, sym);
    XChangeKeyboardMapping(conn_->get(), lru->keycode, perKeycode_, row.data(), 1);
    std::copy(row.begin(), row.end(), keymap_.begin() + ptrdiff_t(lru->keycode - minKeycode_) * perKeycode_);
    lru->sym = sym;
    lru->lastUsed = Clock::now();
    return Target{lru->keycode, false, true};
  }

  void markPoolUse(KeyCode kc) {
    for (auto& slot : pool_)
      if (slot.keycode == kc) slot.lastUsed = Clock::now();
  }

  KeyCode modifierKeycode(KeySym sym) {
    Target t = keycodeFor(sym);
    return t.pooled ? 0 : t.keycode;
  }

  void setModifier(Modifiers mod, bool down) {
    bool isDown = any(current_ & mod);
    if (isDown == down) return;
    for (const auto& m : kModifierKeysyms) {
      if (m.mod != mod) continue;
      KeyCode kc = modifierKeycode(m.sym);
      if (!kc) return;
      XTestFakeKeyEvent(conn_->get(), kc, down ? True : False, CurrentTime);
      if (down) current_ |= mod;
      else current_ &= ~mod;
    }
  }

  // Makes the pressed modifiers exactly `mods`: releases first, so Shift+Control never flickers into
  // a shortcut of the modifiers that are about to go.
  void applyModifiers(Modifiers mods) {
    for (const auto& m : kModifierKeysyms)
      if (!any(mods & m.mod)) setModifier(m.mod, false);
    for (const auto& m : kModifierKeysyms)
      if (any(mods & m.mod)) setModifier(m.mod, true);
  }

  // Caps Lock would invert the case of letters and make clients drop remapped characters, so it is off
  // while text is typed and back on at the end of the batch.
  void liftCapsLock() {
    if (capsLifted_ || capsChecked_) return;
    capsChecked_ = true;
    Window rootRet, childRet;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(conn_->get(), DefaultRootWindow(conn_->get()), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask))
      return;
    if (!(mask & LockMask)) return;
    if (tapCapsLock()) capsLifted_ = true;
  }
  bool tapCapsLock() {
    KeyCode kc = modifierKeycode(XK_Caps_Lock);
    if (!kc) return false;
    XTestFakeKeyEvent(conn_->get(), kc, True, CurrentTime);
    XTestFakeKeyEvent(conn_->get(), kc, False, CurrentTime);
    return true;
  }

  std::unique_ptr<x11::Connection> conn_;
  int minKeycode_ = 8, maxKeycode_ = 255;
  int perKeycode_ = 0;
  std::vector<KeySym> keymap_;
  Clock::time_point keymapAt_{};
  std::vector<PoolSlot> pool_;
  Modifiers held_{};          // modifiers held through holdModifiers
  Modifiers current_{};       // modifiers whose keys are down now
  bool capsLifted_ = false;   // Caps Lock was turned off for text and is due back on
  bool capsChecked_ = false;  // the lock state was read in this batch (one round trip per batch)
};

}  // namespace

std::unique_ptr<EventSink> makeX11EventSink() { return std::make_unique<X11EventSink>(); }

}  // namespace platform
