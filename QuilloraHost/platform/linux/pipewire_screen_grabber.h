#pragma once
// Screen capture on a Wayland session: the portal session's PipeWire streams (see pipewire_screen_grabber.cpp).
#include <memory>

#include "platform/displays.h"
#include "platform/linux/portal_screen_cast.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_cursor.h"
#include "platform/screen_grabber.h"

namespace platform {

// cast: the portal session's streams; displays: the desktop's (Xwayland's RandR monitors); cursor: where the
// streams report the pointer; mapping: the desktop's coordinate mapping, which the streams tell the sizes they
// negotiate. The grabber holds cast and displays by reference.
std::unique_ptr<ScreenGrabber> makePipeWireScreenGrabber(const portal::ScreenCast& cast, DisplaySource& displays,
                                                         std::shared_ptr<wayland::CursorState> cursor,
                                                         std::shared_ptr<wayland::Mapping> mapping);

// What the pixels `px` of the node's stream buffer (of size `buffer`) show, as a global rectangle: a frame's
// ScreenFrame::shows.
QRectF shownGlobal(const wayland::Coordinates& coords, uint32_t node, const QRect& px, QSize buffer);

}  // namespace platform
