#pragma once
// Starting a desktop application by name, the way a launcher would: through its desktop entry, with the
// entry's command split into arguments and run without a shell.
#include <QString>

namespace platform {

enum class LaunchResult { started, refused, notFound, failed };

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // Launches the named application detached from the host (its own session, reaped at once). A name that
  // begins with "-" or holds "/" is refused. Blocks only until the program has been executed; any thread.
  virtual LaunchResult launch(const QString& appName) = 0;
};

}  // namespace platform
