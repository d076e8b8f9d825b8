#pragma once
// What the windows say of the grants, as the desktop grants them (the way its permissions object reports):
// the welcome window's intro and note, the wizard's note, the menu's reset hint and where the menu is.
#include <QString>

#include "platform/permissions.h"

namespace GrantTexts {
// The welcome window's line under "Two permissions to allow".
QString intro(platform::GrantWay way);
// The small print under it, and under each wizard page's detail: who may post input and read the screen.
QString note(platform::GrantWay way);
// Under "Reset permissions…" in the menu: what a reset does on this desktop.
QString resetHint(platform::GrantWay way);
// The wizard summary's pointer to the menu: the tray icon, or the menu window that stands in for it.
QString menuTip(bool trayShown);
}  // namespace GrantTexts
