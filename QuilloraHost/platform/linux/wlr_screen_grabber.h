#pragma once
// Screen capture on a wlroots compositor (sway and kin) through zwlr_screencopy_manager_v1 (see
// wlr_screen_grabber.cpp). Displays are the outputs' logical rectangles, as Xwayland's RandR monitors show them.
#include <QString>
#include <memory>

#include "platform/screen_grabber.h"

namespace platform {

namespace wlr {
class Connection;
}

// Streams on the host's wlroots connection (not null).
std::unique_ptr<ScreenGrabber> makeWlrScreenGrabber(std::shared_ptr<wlr::Connection> connection);

}  // namespace platform
