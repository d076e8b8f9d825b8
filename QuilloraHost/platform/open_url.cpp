// The desktop's opener through a child process alone: nothing here needs a desktop library.
#include <QFile>
#include <QStandardPaths>
#include <unistd.h>

#include "platform/permissions.h"
#include "platform/process.h"

namespace platform {

bool openUrl(const QString& url) {
  const QByteArray exe = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("xdg-open")));
  if (exe.isEmpty()) return false;
  // xdg-open is re-parented to init: no thread waits for it and no zombie is left. It keeps the host's output.
  return process::spawnDetached(exe.toStdString(), {"xdg-open", url.toStdString()},
                                {process::kDevNull, STDOUT_FILENO, STDERR_FILENO});
}

}  // namespace platform
