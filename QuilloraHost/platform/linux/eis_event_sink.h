#pragma once
// Input through an EIS connection (libei as a sender): the path a RemoteDesktop session takes where the portal
// offers ConnectToEIS. Keys go as keycodes of the EIS keyboard's own keymap, with Shift or the third-level key
// pressed around a key whose keysym is on that level (as the compositor does for a keysym it is given);
// pointer moves, buttons and wheel steps as the devices' own events; a move to a point goes to the absolute
// pointer's region of the stream that shows the point. Until the devices are resumed, and for a short
// warm-up after (the first events of new devices are lost on mutter), events wait in order.
// Main thread only.
#include <QPointF>
#include <cstdint>
#include <memory>

#include "platform/event_sink.h"

namespace platform::wayland {
class Coordinates;
}

namespace platform::eis {

class Input {
 public:
  virtual ~Input() = default;
  // nullptr in a build without libei.
  static std::unique_ptr<Input> make();

  // Speaks EIS on this connection (taking the fd); a connection in use before is let go.
  virtual void open(int fd) = 0;
  // Lets the connection go: its devices, and whatever they hold, go with it.
  virtual void close() = 0;

  // Whether the keyboard's keymap has the keysym (true while the keymap is not known yet).
  virtual bool hasKeysym(Keysym sym) = 0;
  virtual void key(Keysym sym, bool down) = 0;
  virtual void motion(double dx, double dy) = 0;
  // To the global point, in the region of the node's stream (see wayland_coordinates.h).
  virtual void moveTo(const wayland::Coordinates& c, uint32_t node, QPointF global) = 0;
  virtual void button(int32_t evdevButton, bool down) = 0;
  // Wheel steps, positive down or right.
  virtual void scroll(int32_t stepsX, int32_t stepsY) = 0;
  // Whether a key was skipped (its keysym is not in the keymap) since the last call.
  virtual bool takeSkipped() = 0;
};

}  // namespace platform::eis
