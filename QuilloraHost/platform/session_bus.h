#pragma once
// The desktop's session bus, connected ahead of need. The first window makes Qt's accessibility bridge
// ask the session bus for the accessibility bus and waits for the answer on the main thread; where no bus
// address is set (a bare X server), libdbus first starts a bus of its own, a few hundred milliseconds.
// Connecting once beforehand on another thread leaves the bridge a connection that is already up.
namespace platform {

// Blocks until the process's shared session-bus connection is made (or has failed). Any thread but the
// main one; safe to call more than once.
void connectSessionBus();

}  // namespace platform
