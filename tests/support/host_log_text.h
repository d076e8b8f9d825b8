#pragma once
#include <QFile>
#include <QString>

#include "protocol/host_log.h"

// What the host log at `path` holds once everything written so far is flushed ("" when there is no file).
inline QString hostLogText(const QString& path) {
  HostLog::flush();
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
