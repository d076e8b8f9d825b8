#pragma once
// Dock presence means task-bar presence here. The host lives in the tray; it shows in the task bar only
// while one of its own windows (About, Activity, Welcome) is open. Opening any window with bringForward
// puts the host in the task bar; each time a window closes and none of those three is left visible, it
// leaves the task bar again, also when the pairing window or the permission wizard stays open. Windows are
// told apart by their object name ("about", "activity", "welcome", or one of those followed by "-" and a
// suffix). Main thread only.
//
// On X11 a window out of the task bar is a tool window (transient for the root, skipped by task bars);
// the three owned windows always stay ordinary windows.
#include <QString>
#include <QStringList>

class QWindow;

namespace DockPresence {

const QStringList& ownedIDs();
bool isOwnedID(const QString& id);
// True when a visible top-level window of the app carries an owned identifier.
bool hasOwnedWindow();
// Installs the window-close observer, once per process.
void startObservingIfNeeded();
bool inTaskBar();
// Shows or hides the host's other windows in the task bar to match.
void setInTaskBar(bool on);
// Re-checks after a window went away: leaves the task bar when no owned window is visible.
void recheck();
// The steps every window is opened with: observer, task-bar presence, then show, raise and activate.
void bringForward(QWindow* window);

}  // namespace DockPresence
