#pragma once
// Turns SIGINT and SIGTERM into a clean quit of the main event loop, and ignores SIGPIPE so that a
// write to a closed socket is an error return, not a dead process.
namespace base {
// Call once, after the QCoreApplication exists.
void installQuitOnSignals();
}  // namespace base
