#pragma once
// What "the screen can be captured" means on X11: one MIT-SHM grab of the root window, over a connection of
// its own, succeeds. Asked by the grabber and by the permission probe alike.

namespace platform::x11 {

bool rootShmGrabWorks();

}  // namespace platform::x11
