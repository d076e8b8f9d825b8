/*
 * Makes the palette object and the painted items available to QML as Quillora.Look 1.0. It has to
 * run before QML that imports them is loaded; repeated calls return at once.
 */
#include "app/host_look.h"

#include <QQmlEngine>

#include "app/host_backdrop.h"

namespace HostLook {
void registerWithQml() {
  static bool done = false;
  if (done) return;
  done = true;
  static HostDeckColors* colors = new HostDeckColors();  // lives until exit, shared by every engine
  qmlRegisterSingletonInstance("Quillora.Look", 1, 0, "HostDeck", colors);
  qmlRegisterType<HostFlowBackground>("Quillora.Look", 1, 0, "HostFlowBackground");
  qmlRegisterType<WifiSymbol>("Quillora.Look", 1, 0, "WifiSymbol");
}
}  // namespace HostLook
