/*
 * Finds the cast helper program on disk. The environment variable is tried first, then two places
 * relative to this program; an empty path means none was found, and availability is just that
 * test.
 */
#include "cast/cast_webrtc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "base/this_app.h"

namespace {
QString executableDir() {
  const QString exe = base::ownExecutablePath();
  if (exe.isEmpty()) return {};
  return QFileInfo(exe).absolutePath();
}
bool isExecutableFile(const QString& p) {
  const QFileInfo fi(p);
  return fi.isFile() && fi.isExecutable();
}
}  // namespace

QString CastWebRTC::helperPath() {
  const QString env = qEnvironmentVariable("QUILLORA_CAST_HELPER");
  // A variable that names no executable file is passed over, and the search goes on.
  if (!env.isEmpty() && isExecutableFile(env)) return QFileInfo(env).absoluteFilePath();
  const QString dir = executableDir();
  if (dir.isEmpty()) return {};
  for (const QString& rel : {QStringLiteral("quillora-cast-helper"), QStringLiteral("../quillora-cast-helper/quillora-cast-helper")}) {
    const QString p = QDir(dir).absoluteFilePath(rel);
    if (isExecutableFile(p)) return QFileInfo(p).canonicalFilePath();
  }
  return {};
}

// Searches the disk afresh on each call, so a helper added later is noticed.
bool CastWebRTC::isAvailable() { return !helperPath().isEmpty(); }

// No direct cast runs in this build, so no bridge object is ever made; these keep the interface whole.
void CastWebRTC::setVolume(double) {}
void CastWebRTC::sendControl(const QJsonObject&) {}
void CastWebRTC::stop() {}
