#pragma once
// An input device on a Wayland seat: a virtual keyboard and pointer as one path offers them (the portal's
// Notify calls, an EIS connection). The event sink holds one per started session and keeps the rules all
// paths share (what is pressed, the modifiers, the scroll rule, the warm-up of a new device, the move before
// a first click); a device only speaks its path. A third path (the wlroots virtual keyboard and pointer) is one
// more implementation. Main thread only.
#include <QPointF>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event_sink.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_scroll.h"

namespace platform::portal {
class RemoteDesktop;
}

namespace platform::wayland {

class SeatDevice {
 public:
  virtual ~SeatDevice() = default;
  // The desktops' rules differ by path (wayland_scroll.h).
  virtual InputPath path() const = 0;
  // Whether the device's keymap has a key for the keysym.
  virtual bool canType(Keysym sym) = 0;
  virtual void key(Keysym sym, bool down) = 0;
  // Relative motion in logical pixels.
  virtual void motion(double dx, double dy) = 0;
  // Absolute motion to `global`, which `at` (from c.absolute) places on a stream.
  virtual void moveTo(const Coordinates& c, const StreamPoint& at, QPointF global) = 0;
  // evdev's BTN_* codes.
  virtual void button(int32_t evdevButton, bool down) = 0;
  // A scroll as scrollFor gave it for this device's path.
  virtual void scroll(const Scroll& s) = 0;
  // A move by one pixel and back, each reaching the seat as a move of its own.
  virtual void nudge() = 0;
  // What was given so far goes now; what comes after waits this long.
  virtual void pause(int ms) = 0;
  // Whether the device itself skipped a key since the last call.
  virtual bool takeSkipped() { return false; }
};

// The portal's Notify calls on the session (the session must outlive the device).
std::unique_ptr<SeatDevice> makeNotifyDevice(portal::RemoteDesktop& session);
// libei on the session's EIS connection (taking the fd); nullptr in a build without libei. Its connection
// and what it holds go with the device.
std::unique_ptr<SeatDevice> makeEisDevice(int fd);
// What the event sink makes a started session's device with: eisFd is the session's EIS connection, or -1.
// By default an EIS device where there is a connection, else a Notify one.
using SeatDeviceMaker = std::function<std::unique_ptr<SeatDevice>(portal::RemoteDesktop& session, int eisFd)>;

}  // namespace platform::wayland
