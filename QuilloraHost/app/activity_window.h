#pragma once
// "Quillora — Activity": the live tail of the host log, newest line kept in view.
class QQuickWindow;

namespace ActivityWindow {
// Opens the one Activity window (made on first use) with the task-bar steps, or brings it forward.
void show();
QQuickWindow* window();
}  // namespace ActivityWindow
