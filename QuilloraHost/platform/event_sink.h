#pragma once
// Where synthetic input goes: keyboard, text, pointer, buttons, wheel and media keys of this desktop.
//
// Callers speak X's vocabulary, which is the desktop's own: keys are keysyms, modifiers are the modifier
// keys, a mouse has buttons and a wheel, and points are global display points (top-left origin). The
// backend finds the keycode of a keysym in the live keymap, so a key means the same on every layout.
// Main thread only, unless a backend says otherwise.
#include <QPointF>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// An X keysym (keysymdef.h, XF86keysym.h). Latin-1 characters are their own keysym.
using Keysym = uint32_t;

// The keysyms callers name. The values are fixed by the X protocol; they are spelled here so that code
// above the platform needs no X header (the X11 backend checks them against X's own).
namespace keysym {
constexpr Keysym space = 0x20, minus = 0x2d, equal = 0x3d, grave = 0x60;
constexpr Keysym BackSpace = 0xff08, Tab = 0xff09, Return = 0xff0d, Escape = 0xff1b, Delete = 0xffff;
constexpr Keysym Home = 0xff50, Left = 0xff51, Up = 0xff52, Right = 0xff53, Down = 0xff54, End = 0xff57;
constexpr Keysym KP_Enter = 0xff8d, KP_Multiply = 0xffaa, KP_Add = 0xffab, KP_Subtract = 0xffad, KP_Decimal = 0xffae,
                 KP_Divide = 0xffaf;
constexpr Keysym KP_0 = 0xffb0, KP_1 = 0xffb1, KP_2 = 0xffb2, KP_3 = 0xffb3, KP_4 = 0xffb4, KP_5 = 0xffb5,
                 KP_6 = 0xffb6, KP_7 = 0xffb7, KP_8 = 0xffb8, KP_9 = 0xffb9;
constexpr Keysym F1 = 0xffbe, F2 = 0xffbf, F3 = 0xffc0, F4 = 0xffc1, F5 = 0xffc2, F6 = 0xffc3, F7 = 0xffc4, F8 = 0xffc5,
                 F9 = 0xffc6, F10 = 0xffc7, F11 = 0xffc8, F12 = 0xffc9;
constexpr Keysym XF86MonBrightnessUp = 0x1008ff02, XF86MonBrightnessDown = 0x1008ff03,
                 XF86AudioLowerVolume = 0x1008ff11, XF86AudioMute = 0x1008ff12, XF86AudioRaiseVolume = 0x1008ff13,
                 XF86AudioPlay = 0x1008ff14, XF86AudioPrev = 0x1008ff16, XF86AudioNext = 0x1008ff17,
                 XF86AudioRewind = 0x1008ff3e, XF86AudioForward = 0x1008ff97;
}  // namespace keysym

// A set of modifiers, each pressed through its own key: Shift_L, Control_L, Alt_L, Super_L, and Control_R
// as a second Control, so that two sources of Control can be held and let go independently.
// X has no per-event modifiers, so the backend presses and releases these keys around each event until
// the pressed ones match the set.
enum class Modifiers : uint8_t {
  Shift = 1 << 0,
  Control = 1 << 1,
  Alt = 1 << 2,
  Super = 1 << 3,
  RightControl = 1 << 4,
};
constexpr Modifiers operator|(Modifiers a, Modifiers b) { return Modifiers(uint8_t(a) | uint8_t(b)); }
constexpr Modifiers operator&(Modifiers a, Modifiers b) { return Modifiers(uint8_t(a) & uint8_t(b)); }
constexpr Modifiers operator~(Modifiers a) { return Modifiers(~uint8_t(a) & 0x1f); }
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
constexpr Modifiers& operator&=(Modifiers& a, Modifiers b) { return a = a & b; }
constexpr bool any(Modifiers m) { return m != Modifiers{}; }

enum class Button : uint8_t { left, middle, right };

class EventSink {
 public:
  virtual ~EventSink() = default;

  // One key event. mods: the modifiers that must be in force for it (exactly these, plus Shift when the
  // keymap has the keysym on a shifted level); nullopt leaves the modifiers as they are. A keysym that
  // the keymap lacks goes through a spare keycode; 0 (no symbol) posts nothing.
  virtual void postKey(Keysym key, bool down, std::optional<Modifiers> mods) = 0;
  // Presses (down) or lets go of the keys of these modifiers and makes them part of (or no longer part
  // of) the held set, which settle() brings back after events that needed other modifiers.
  virtual void holdModifiers(Modifiers mods, bool down) = 0;
  // A key-down/key-up pair per character of these UTF-16 units: types exactly those characters, with no
  // modifier and no Caps Lock in force. Units that are not a character (a lone surrogate, a control) are
  // skipped.
  virtual void postText(std::u16string_view units) = 0;
  // Moves the pointer to `to` as input (with a button held, a drag).
  virtual void movePointer(QPointF to) = 0;
  // Moves the pointer by a distance as input, on desktops that keep the pointer on their screens themselves
  // and do not tell where it is (Wayland). False: this backend moves only to points (movePointer).
  virtual bool movePointerBy(double dx, double dy) {
    (void)dx;
    (void)dy;
    return false;
  }
  // Presses or releases a button where the pointer is. mods as for postKey.
  virtual void postButton(Button button, bool down, std::optional<Modifiers> mods) = 0;
  // Wheel steps, one per line, with exactly `mods` in force: `up` away from the user (negative: toward
  // the user), `left` to the left (negative: to the right).
  virtual void postWheel(int32_t up, int32_t left, Modifiers mods) = 0;

  // The pointer as the posted events left it; nullopt when it cannot be read.
  virtual std::optional<QPointF> pointerLocation() = 0;
  // Moves the pointer directly, posting no input event where the desktop allows that (on Wayland the only
  // way is the portal's move to a point, which windows see as pointer motion).
  virtual void warpPointer(QPointF to) = 0;

  // End of one batch of events: restores the held modifiers (and Caps Lock) and sends what is buffered.
  // Every caller ends its batch with it.
  virtual void settle() = 0;
  // Lets go of whatever this sink still holds pressed (the phone left or was replaced). Backends that
  // press nothing beyond the held modifiers and buttons, which the caller releases itself, do nothing.
  virtual void releaseAll() {}
};

}  // namespace platform
