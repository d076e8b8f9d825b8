#include "app/host_look.h"

#include <QQmlEngine>

namespace HostLook {
void registerWithQml() {
  static bool done = false;
  if (done) return;
  done = true;
  static HostDeckColors* colors = new HostDeckColors();  // lives until exit, shared by every engine
  qmlRegisterSingletonInstance("Quillora.Look", 1, 0, "HostDeck", colors);
}
}  // namespace HostLook
