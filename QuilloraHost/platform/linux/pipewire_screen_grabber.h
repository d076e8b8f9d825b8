#pragma once
// Screen capture on a Wayland session: the portal session's PipeWire stream (see pipewire_screen_grabber.cpp).
#include <QPointF>
#include <optional>

#include "platform/screen_grabber.h"

namespace platform {

ScreenGrabber& pipewireScreenGrabber();

// Where the desktop's pointer is (global pixels), from the cursor metadata of the screen streams; nothing
// while no stream runs or none has told it yet. The compositor tells a Wayland client nothing else about the
// pointer outside its own windows. Any thread.
std::optional<QPointF> waylandCursorPosition();
// True while streams run and the cursor metadata of each says the pointer is not on its monitor: it is on a
// monitor the user did not share. Any thread.
bool waylandPointerOffSharedMonitors();

}  // namespace platform
