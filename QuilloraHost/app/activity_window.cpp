#include "app/activity_window.h"

#include <QQuickWindow>

#include "app/about_window.h"
#include "app/host_build.h"
#include "app/host_windows.h"
#include "protocol/host_log.h"

namespace ActivityWindow {
namespace {
QPointer<QQuickWindow>& theWindow() {
  static QPointer<QQuickWindow> w;
  return w;
}
}  // namespace

void show() {
  HostWindows::bringForwardSingle(theWindow(), [] {
    return HostWindows::create(QStringLiteral("ActivityWindow.qml"),
                               {{QStringLiteral("live"), QVariant::fromValue<QObject*>(&HostLog::live())},
                                {QStringLiteral("maker"), HostBuild::makerName},
                                {QStringLiteral("wordmark"), AboutInfo::wordmarkResource(HostBuild::wordmark, false)}},
                               QStringLiteral("activity"));
  });
}

QQuickWindow* window() { return theWindow(); }
}  // namespace ActivityWindow
