#include "platform/desktop_session.h"

#include <QByteArray>

namespace platform {

QString waylandSessionReason() {
  if (qgetenv("XDG_SESSION_TYPE") == "wayland") return QStringLiteral("XDG_SESSION_TYPE is wayland");
  if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return QStringLiteral("WAYLAND_DISPLAY is set");
  return {};
}

void chooseGuiPlatform() {
  if (!waylandSession() || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
  // Without Xwayland there is nothing to be an X client of; Qt then picks what it can.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
  qputenv("QT_QPA_PLATFORM", "xcb");
}

}  // namespace platform
