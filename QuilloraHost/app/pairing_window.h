#pragma once
// The pairing window of the app shell: it opens when the host announces that a phone began pairing and a
// new code was made, so the user can read the code off this computer's screen.
class HostState;
class QQuickWindow;

namespace PairingWindow {
// Main thread. Makes a code first when none is live, then brings the window (titled "Pair a phone") to the
// front and activates it; the one window is made on first use and kept, hidden, after it closes. Without a
// GUI application (a QCoreApplication only) it only logs that a code is ready.
void present();
// Presents the window each time the host announces that pairing began, for as long as the state lives.
void followPairing(HostState& state);
// The window once present() made it, else null.
QQuickWindow* window();
// A new, unshown window on the code as it stands, owned by the caller (the snapshots draw one); makes no code.
QQuickWindow* makeView();
}  // namespace PairingWindow
