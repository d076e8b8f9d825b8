#pragma once
// Every window of the host is a Qt Quick window made from one QML file under qrc:/app/qml/ by one shared
// engine (the look registered, the renderer chosen before the first window). The windows and the engine
// are torn down before the application, windows first. Main thread only.
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

class QQmlEngine;

namespace HostWindows {

QQmlEngine& engine();
// Makes the window of `file` (e.g. "AboutWindow.qml") with the given initial properties and names it `id`
// (the identifier the task-bar rule reads). Logs and returns null when the file does not make a window.
QQuickWindow* create(const QString& file, const QVariantMap& properties, const QString& id);
// The one window of its kind: made and centred by `make` on first use, kept in `slot` while it lives, and
// brought forward with the task-bar steps each time.
void bringForwardSingle(QPointer<QQuickWindow>& slot, const std::function<QQuickWindow*()>& make);
// The QML files of the host's windows.
const QStringList& windowFiles();
// Readies, ahead of the first window, what that window would otherwise pay for on the main queue: the
// session bus (for the accessibility bridge: `connectBus`, blocking, if given) and the font list on a worker
// thread, then the engine and the
// compiled `files`, each a main-queue task of its own and the compiling done on Qt's QML loader thread.
// `done`, when given, runs on the main queue once all of it is over (a file that failed is reported when its
// window is made). A window opened before then does the rest itself, as it would without this. Once per
// process, after the application object exists.
void prepare(const QStringList& files, std::function<void()> connectBus, std::function<void()> done = {});
// Puts the window in the middle of the primary screen's free area.
void centre(QQuickWindow* window);

}  // namespace HostWindows
