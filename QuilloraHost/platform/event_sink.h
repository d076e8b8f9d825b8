#pragma once
// Where synthetic input goes: keyboard, text, pointer, wheel and media keys of this desktop.
//
// Callers speak the input layer's own terms: virtual key codes of the US ANSI layout (a 0, Return 36, ...),
// the event modifier flags below, and global display points (top-left origin). The backend translates them
// (on X11: keysyms of the live keymap through XTest). Main thread only, unless a backend says otherwise.
#include <QPointF>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// Event modifier flags. X has no per-event flags, so the X11 backend presses and releases modifier keys
// around each event until the pressed modifiers match the flags; settle() brings back the ones held through
// modifier key events.
enum EventFlag : uint32_t {
  kFlagShift = 0x20000,
  kFlagControl = 0x40000,
  kFlagOption = 0x80000,
  kFlagCommand = 0x100000,
};
constexpr uint32_t kModifierFlagsMask = kFlagShift | kFlagControl | kFlagOption | kFlagCommand;

// Virtual key codes of the four modifiers: a key event for one of them presses or releases that modifier
// and makes it part of the held state.
enum ModifierKey : uint16_t {
  kKeyControl = 59,
  kKeyShift = 56,
  kKeyOption = 58,
  kKeyCommand = 55,
};

enum class MouseEventType : uint8_t {
  leftDown = 1,
  leftUp = 2,
  rightDown = 3,
  rightUp = 4,
  moved = 5,
  leftDragged = 6,
  rightDragged = 7,
  otherDown = 25,
  otherUp = 26,
};

class EventSink {
 public:
  virtual ~EventSink() = default;

  // One key event. flags: the modifiers that must be in force for it (exactly these); nullopt leaves the
  // modifiers as they are. For a modifier key the flags are ignored: the key itself goes down or up.
  // An unknown key code posts nothing.
  virtual void postKey(uint16_t keyCode, bool down, std::optional<uint32_t> flags) = 0;
  // A key-down/key-up pair carrying these UTF-16 units as their text: types exactly those characters,
  // with no modifier in force. Units that are not a character (a lone surrogate, a control) are skipped.
  virtual void postText(std::u16string_view units) = 0;
  // A pointer event at `at` (global points). Moves and drags move the pointer there; button events press
  // or release `button` (0 left, 1 right, 2 other). flags as for postKey.
  virtual void postMouse(MouseEventType type, int button, QPointF at, std::optional<uint32_t> flags) = 0;
  // One scroll event in line units: wheel1 vertical (positive away from the user), wheel2 horizontal
  // (positive to the left).
  virtual void postScroll(int32_t wheel1, int32_t wheel2, uint32_t flags) = 0;
  // A media key by its media key number (0 volume up, 1 volume down, 2/3 brightness up/down, 7 mute,
  // 16 play/pause, 17 next, 18 previous, 19 fast forward, 20 rewind); other numbers post nothing.
  virtual void postMediaKey(int32_t key, bool down) = 0;

  // The pointer as the posted events left it; nullopt when it cannot be read.
  virtual std::optional<QPointF> pointerLocation() = 0;
  // Moves the pointer directly, posting no input event.
  virtual void warpPointer(QPointF to) = 0;

  // End of one batch of events: restores the modifiers held through modifier key events and sends what is
  // buffered. Every caller ends its batch with it.
  virtual void settle() = 0;
};

// The sink in force: the live X11 one unless a test installed another.
EventSink& eventSink();
void setEventSinkForTesting(EventSink* s);
// A new live sink with its own display connection (opened on first use, on the thread that uses it).
std::unique_ptr<EventSink> makeLiveEventSink();

}  // namespace platform
