/*
 * Gathers facts from the environment and the device nodes, reduces them to a yes or no, and sets
 * Qt Quick's software backend only on a yes; otherwise Qt's own selection stands.
 */
#include "app/render_choice.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "protocol/host_log.h"

namespace RenderChoice {

bool wantsSoftware(const Facts& f) {
  // Tested first, so a backend the user set wins even on the offscreen platform.
  if (f.userChose) return false;
  if (f.platform == QLatin1String("offscreen") || f.platform == QLatin1String("minimal")) return true;
  return f.softwareGlForced || !f.gpuDevice;
}

Facts probe() {
  Facts f;
  f.platform = QGuiApplication::platformName();
  f.userChose = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
  f.softwareGlForced = qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0;
  // Device nodes are neither regular files nor folders, so entryList returns them only with
  // QDir::System.
  f.gpuDevice = !QDir(QStringLiteral("/dev/dri"))
                     .entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)
                     .isEmpty() ||
                QFileInfo::exists(QStringLiteral("/dev/nvidia0"));
  return f;
}

void applyOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!wantsSoftware(probe())) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  HostLog::write(QStringLiteral("windows: no GPU, drawing in software"));
}

}  // namespace RenderChoice
