// Synthetic input through XTest.
//
// Key codes of the input layer map to keysyms through one table, then to keycodes of the live keymap.
// Characters that the keymap lacks are typed through a small pool of spare keycodes that are remapped to
// the needed keysym. Clients translate a keycode with the mapping they fetch after the MappingNotify, so a
// pool keycode is remapped again only after it rested for a while: remapping one keycode per character
// mistypes long strings.
// Qt and project headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include "platform/event_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <vector>

#include <X11/XF86keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

KeySym keysymForKeyCode(uint16_t vk) {
  static const std::unordered_map<uint16_t, KeySym> table = {
      {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
      {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
      {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
      {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
      {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
      {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
      {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave},
      {51, XK_BackSpace}, {53, XK_Escape},
      {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add}, {75, XK_KP_Divide}, {76, XK_KP_Enter},
      {78, XK_KP_Subtract}, {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4},
      {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {91, XK_KP_8}, {92, XK_KP_9},
      {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9}, {103, XK_F11},
      {109, XK_F10}, {111, XK_F12}, {115, XK_Home}, {117, XK_Delete}, {118, XK_F4}, {119, XK_End},
      {120, XK_F2}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
  };
  auto it = table.find(vk);
  return it == table.end() ? NoSymbol : it->second;
}

KeySym keysymForMediaKey(int32_t key) {
  switch (key) {
    case 0: return XF86XK_AudioRaiseVolume;
    case 1: return XF86XK_AudioLowerVolume;
    case 2: return XF86XK_MonBrightnessUp;
    case 3: return XF86XK_MonBrightnessDown;
    case 7: return XF86XK_AudioMute;
    case 16: return XF86XK_AudioPlay;
    case 17: return XF86XK_AudioNext;
    case 18: return XF86XK_AudioPrev;
    case 19: return XF86XK_AudioForward;
    case 20: return XF86XK_AudioRewind;
    default: return NoSymbol;
  }
}

// The phone's Command is Control here, so its shortcuts do what users expect on this desktop. It gets the
// right-hand Control key so that Control and Command can be held and released independently.
struct ModifierKeysym {
  uint32_t flag;
  KeySym sym;
};
constexpr ModifierKeysym kModifierKeysyms[] = {
    {kFlagControl, XK_Control_L},
    {kFlagShift, XK_Shift_L},
    {kFlagOption, XK_Alt_L},
    {kFlagCommand, XK_Control_R},
};

std::optional<uint32_t> modifierFlagOfKey(uint16_t vk) {
  switch (vk) {
    case kKeyControl: return kFlagControl;
    case kKeyShift: return kFlagShift;
    case kKeyOption: return kFlagOption;
    case kKeyCommand: return kFlagCommand;
    default: return std::nullopt;
  }
}

// The keysym that types one Unicode scalar: Latin-1 keysyms equal the code point, the rest are the
// Unicode keysyms. Controls and surrogates have none.
KeySym keysymForCodePoint(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return NoSymbol;
  if (cp >= 0xd800 && cp <= 0xdfff) return NoSymbol;
  if (cp > 0x10ffff) return NoSymbol;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000u | cp);
}

int toXCoordinate(double v) {
  // XTest and the pointer take 16-bit coordinates; anything else is limited before it becomes an integer.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::floor(std::clamp(v, -32768.0, 32767.0)));
}

class X11EventSink final : public EventSink {
 public:
  ~X11EventSink() override {
    if (!conn_ || !conn_->ok()) return;
    settleTo(0);
    // Give the spare keycodes back to the keymap as they were.
    for (const auto& slot : pool_) {
      if (slot.sym == NoSymbol) continue;
      std::vector<KeySym> none(perKeycode_, NoSymbol);
      XChangeKeyboardMapping(conn_->get(), slot.keycode, perKeycode_, none.data(), 1);
    }
    XSync(conn_->get(), False);
  }

  void postKey(uint16_t vk, bool down, std::optional<uint32_t> flags) override {
    ::Display* d = dpy();
    if (!d) return;
    if (auto flag = modifierFlagOfKey(vk)) {
      if (down)
        held_ |= *flag;
      else
        held_ &= ~*flag;
      setModifier(*flag, down);
      return;
    }
    KeySym sym = keysymForKeyCode(vk);
    if (sym == NoSymbol) return;
    Target t = keycodeFor(sym);
    if (!t.keycode) return;
    if (flags) applyFlags(*flags | (t.shift ? uint32_t(kFlagShift) : 0u));
    XTestFakeKeyEvent(d, t.keycode, down ? True : False, CurrentTime);
    if (!down && t.pooled) markPoolUse(t.keycode);
  }

  void postText(std::u16string_view units) override {
    ::Display* d = dpy();
    if (!d) return;
    liftCapsLock();
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
          units[i + 1] <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (units[i + 1] - 0xdc00);
        ++i;
      }
      KeySym sym = keysymForCodePoint(cp);
      if (sym == NoSymbol) continue;
      Target t = keycodeFor(sym);
      if (!t.keycode) continue;
      applyFlags(t.shift ? uint32_t(kFlagShift) : 0u);
      XTestFakeKeyEvent(d, t.keycode, True, CurrentTime);
      XTestFakeKeyEvent(d, t.keycode, False, CurrentTime);
      if (t.pooled) markPoolUse(t.keycode);
    }
  }

  void postMouse(MouseEventType type, int button, QPointF at, std::optional<uint32_t> flags) override {
    ::Display* d = dpy();
    if (!d) return;
    if (flags) applyFlags(*flags);
    switch (type) {
      case MouseEventType::moved:
      case MouseEventType::leftDragged:
      case MouseEventType::rightDragged:
        XTestFakeMotionEvent(d, DefaultScreen(d), toXCoordinate(at.x()), toXCoordinate(at.y()), CurrentTime);
        return;
      default:
        break;
    }
    bool down = type == MouseEventType::leftDown || type == MouseEventType::rightDown ||
                type == MouseEventType::otherDown;
    unsigned xButton = button == 1 ? 3 : button == 2 ? 2 : 1;
    XTestFakeButtonEvent(d, xButton, down ? True : False, CurrentTime);
  }

  void postScroll(int32_t wheel1, int32_t wheel2, uint32_t flags) override {
    ::Display* d = dpy();
    if (!d) return;
    applyFlags(flags);
    // Buttons 4/5 scroll up/down, 6/7 left/right, one click per line.
    auto clicks = [&](int32_t n, unsigned positive, unsigned negative) {
      unsigned b = n > 0 ? positive : negative;
      int64_t count = n > 0 ? int64_t(n) : -int64_t(n);
      for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
    };
    clicks(wheel1, 4, 5);
    clicks(wheel2, 6, 7);
  }

  void postMediaKey(int32_t key, bool down) override {
    ::Display* d = dpy();
    if (!d) return;
    KeySym sym = keysymForMediaKey(key);
    if (sym == NoSymbol) return;
    Target t = keycodeFor(sym);
    if (!t.keycode) return;
    XTestFakeKeyEvent(d, t.keycode, down ? True : False, CurrentTime);
    if (!down && t.pooled) markPoolUse(t.keycode);
  }

  std::optional<QPointF> pointerLocation() override {
    ::Display* d = dpy();
    if (!d) return std::nullopt;
    Window rootRet, childRet;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, DefaultRootWindow(d), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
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
    settleTo(held_);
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
    held_ = current_ = 0;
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

  void setModifier(uint32_t flag, bool down) {
    bool isDown = current_ & flag;
    if (isDown == down) return;
    for (const auto& m : kModifierKeysyms) {
      if (m.flag != flag) continue;
      KeyCode kc = modifierKeycode(m.sym);
      if (!kc) return;
      XTestFakeKeyEvent(conn_->get(), kc, down ? True : False, CurrentTime);
      if (down)
        current_ |= flag;
      else
        current_ &= ~flag;
    }
  }

  // Makes the pressed modifiers exactly `flags`: releases first, so Shift+Control never flickers into
  // a shortcut of the modifiers that are about to go.
  void applyFlags(uint32_t flags) {
    flags &= kModifierFlagsMask;
    for (const auto& m : kModifierKeysyms)
      if (!(flags & m.flag)) setModifier(m.flag, false);
    for (const auto& m : kModifierKeysyms)
      if (flags & m.flag) setModifier(m.flag, true);
  }

  void settleTo(uint32_t flags) { applyFlags(flags); }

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
  uint32_t held_ = 0;     // modifiers held through modifier key events
  uint32_t current_ = 0;  // modifiers whose keys are down now
  bool capsLifted_ = false;  // Caps Lock was turned off for text and is due back on
  bool capsChecked_ = false;  // the lock state was read in this batch (one round trip per batch)
};

}  // namespace

std::unique_ptr<EventSink> makeLiveEventSink() { return std::make_unique<X11EventSink>(); }

}  // namespace platform
