#pragma once
// What kind of desktop the host runs on, decided once when the desktop object is made.
#include <cstdint>

namespace platform {

// An X11 session; a Wayland session whose input and screen go through the desktop portal (the host's own
// windows, overlay and clipboard stay X11 clients of Xwayland there); or a wlroots one, whose portal offers
// no remote desktop and whose own protocols give virtual devices and screen copies.
enum class DesktopKind : uint8_t { X11, Portal, Wlroots };
// On Wayland, whose ways with synthetic input and coordinates the backends follow; Other on X11.
enum class Compositor : uint8_t { Gnome, Kde, Wlroots, Other };

}  // namespace platform
