#pragma once
// What kind of desktop session the host runs in. On a Wayland session the host's windows, overlay and
// clipboard stay X11 clients through the compositor's Xwayland, while keys and pointer go through the
// desktop portal: the backends choose by this, nothing above the platform layer does.
#include <QString>

namespace platform {

// Why this is a Wayland session ("XDG_SESSION_TYPE is wayland", "WAYLAND_DISPLAY is set"), or empty when
// it is not one.
QString waylandSessionReason();
inline bool waylandSession() { return !waylandSessionReason().isEmpty(); }

// Before the application object exists: on a Wayland session with an X display, Qt is told to use its X11
// plugin (it would pick its Wayland one), unless the user chose a plugin.
void chooseGuiPlatform();

}  // namespace platform
