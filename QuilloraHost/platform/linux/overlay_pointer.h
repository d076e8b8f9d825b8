#pragma once
// Moves the real pointer for the overlay's pointer mode. Global display points (top-left origin), already
// inside the display: X11 carries pointer coordinates as 16-bit values.
#include <QPoint>

namespace platform {

// False when there is no X display to move the pointer on.
bool overlayWarpPointer(QPoint global);

}  // namespace platform
