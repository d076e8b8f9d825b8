#pragma once
// Input on a wlroots compositor (sway and kin) through its virtual devices: one zwp_virtual_keyboard_v1 and one
// zwlr_virtual_pointer_v1, made once on the host's wlroots connection (wlr_connection.h) and kept for the host's
// life.
//
// The keyboard's keymap is the host's: built with xkbcommon from the layout and extended, on demand, with keys
// for keysyms the layout lacks (each on a keycode the layout leaves empty, up to X's 255 so that Xwayland's
// clients get them too), and uploaded again when it grows; so every character types. The modifiers request
// follows every key, from an xkb state of that keymap fed with the same keys. The pointer moves by distances
// and to points of the output layout (logical pixels), and its discrete wheel steps end with their frame. A
// fresh device loses its first events: what comes in its first moments waits, in order, until it is warm.
// These protocols tell no client where the pointer is: position() is where this device put it.
// Main thread only (the connection's main-thread queue, which the main loop reads).
#include <QPointF>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event_sink.h"

namespace platform::wlr {

class Connection;

// The rules names of the keymap; empty fields take xkbcommon's defaults (XKB_DEFAULT_* or "us").
struct KeymapNames {
  QString layout, variant, options;
};

class VirtualInput {
 public:
  virtual ~VirtualInput() = default;
  // Makes the devices the compositor offers on that connection (which the main loop then reads). Null, with
  // *error saying what is missing, when it offers neither device or has no seat.
  static std::unique_ptr<VirtualInput> connect(const KeymapNames& keymap, QString* error,
                                               std::shared_ptr<Connection> connection);

  virtual bool hasKeyboard() const = 0;
  virtual bool hasPointer() const = 0;
  // Until then events wait (the devices are new); true once they go straight out.
  virtual bool warm() const = 0;

  // A key of the keymap by its evdev code.
  virtual void key(uint32_t evdev, bool down) = 0;
  // The key of a keysym, with Shift or the third-level key pressed around it where the keysym is on that
  // level; a keysym the keymap lacks is added to it first. 0 posts nothing.
  virtual void keysym(Keysym sym, bool down) = 0;
  // Adds the keysyms the keymap lacks in one upload (a whole text before it is typed).
  virtual void prepare(const std::vector<Keysym>& syms) = 0;
  // Whether the keymap types the keysym (on the layout, or through a key it was extended with).
  virtual bool hasKeysym(Keysym sym) const = 0;

  virtual void motion(double dx, double dy) = 0;
  // To a point of the output layout, logical pixels.
  virtual void moveTo(QPointF logical) = 0;
  // An evdev button code (BTN_LEFT 0x110 ...).
  virtual void button(uint32_t evdevButton, bool down) = 0;
  // Wheel steps, positive down or right.
  virtual void scroll(int32_t stepsX, int32_t stepsY) = 0;
  // Lets go of every key and button this device holds.
  virtual void releaseAll() = 0;
  // What was given so far goes now; what comes after waits this long, in order.
  virtual void pause(int ms) = 0;

  // Where this device left the pointer (logical pixels); nullopt before its first move to a point.
  virtual std::optional<QPointF> position() const = 0;
  // The output layout's bounding box, logical pixels.
  virtual QRect layoutBounds() const = 0;
  // Each output's place in the layout (logical pixels) and its size in real pixels.
  struct OutputPlace {
    uint32_t name = 0;  // the registry's name of the output's global
    QString connector;
    QRect logical;
    QSize pixels;
  };
  virtual std::vector<OutputPlace> outputs() const = 0;
  // f runs (main thread) each time what outputs() gives changed; one listener, the last given.
  virtual void onOutputsChanged(std::function<void()> f) = 0;
  // False once the compositor connection is gone (the devices with it).
  virtual bool connected() const = 0;
};

}  // namespace platform::wlr
