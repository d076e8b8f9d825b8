#pragma once
// The pairing window of the app shell: the server asks for it when a phone begins pairing and a new code
// was made, so the user can read the code off this computer's screen.
#include <functional>

namespace PairingWindow {
// Main thread. Brings the window (titled "Pair a phone") to the front, making a code first when none is live.
void present();
// The app shell installs its window here; until then present() only logs that a code is ready.
void setPresenter(std::function<void()> presenter);
}  // namespace PairingWindow
