#pragma once
// The clipboard of a wlroots compositor (sway and kin) through its data-control protocol
// (zwlr_data_control_manager_v1), for a host whose windows are native Wayland clients: the core protocol
// lets a client read the selection only while one of its surfaces has the keyboard focus, and set it only
// with the serial of an input event it got, so without Xwayland the host's own clipboard would work only
// while one of its windows is focused. Data control asks for neither.
//
// One Wayland connection of its own, read on a thread of its own: other programs' requests for the host's
// selection are served whatever the main thread is doing. The Clipboard calls are the main thread's; a read
// waits for the selection's owner a bounded time.
#include <QString>
#include <memory>

#include "platform/clipboard.h"

namespace platform::wlr {

// Connects to the compositor (WAYLAND_DISPLAY when `display` is empty). Null, with *error saying why, when
// it cannot be reached or offers no seat or no zwlr_data_control_manager_v1.
std::unique_ptr<Clipboard> connectDataControlClipboard(QString* error, const QString& display = {});

}  // namespace platform::wlr
