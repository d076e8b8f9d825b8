#include "platform/linux/linux_backends.h"

#include <QDBusConnection>

namespace platform {

void connectSessionBus() {
  // Qt keeps the connection for the process; later sessionBus() calls share it.
  (void)QDBusConnection::sessionBus().isConnected();
}

}  // namespace platform
