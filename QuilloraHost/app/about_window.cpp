/*
 * Fills the About window's QML with build constants and an appearance that follows the desktop
 * palette. The make function creates the info object, hands it to the QML as "about", then ties
 * its life to the window. The show function passes make to HostWindows::bringForwardSingle as the
 * factory, together with the guarded pointer that window() also reads.
 */
#include "app/about_window.h"

#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>

#include "app/host_build.h"
#include "app/host_windows.h"
#include "app/palette_watch.h"
#include "platform/permissions.h"
#include "protocol/host_log.h"

namespace {
// Lightness runs from 0 to 255: a window colour of #202020 gives 32 and counts as dark, #f0f0f0
// gives 240 and counts as light.
bool paletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }
}  // namespace

AboutInfo::AboutInfo(QObject* parent) : QObject(parent), dark_(paletteIsDark()) {
  PaletteWatch::onChange(this, [this] { setDark(paletteIsDark()); });
}

QString AboutInfo::versionLine(const QString& version) {
  return QStringLiteral("Version ") + (version.isEmpty() ? QStringLiteral("1.0.0") : version);
}

QString AboutInfo::wordmarkResource(const QString& base, bool dark) {
  // QFile needs the ":/" form and QML a URL, so "qrc" goes in front only after the check: base
  // "mark" on a dark desktop is looked up as ":/app/images/mark-dark.png" and returned as
  // "qrc:/app/images/mark-dark.png".
  const QString path =
      QStringLiteral(":/app/images/") + base + (dark ? QStringLiteral("-dark") : QString()) + QStringLiteral(".png");
  return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

QString AboutInfo::version() const { return versionLine(HostBuild::version); }
QString AboutInfo::released() const { return QStringLiteral("Released ") + HostBuild::releaseDate; }
QString AboutInfo::architecture() const { return HostBuild::architecture; }
QString AboutInfo::maker() const { return HostBuild::makerName; }
QString AboutInfo::productUrl() const { return HostBuild::productUrl; }
QString AboutInfo::mailUrl() const { return QStringLiteral("mailto:") + HostBuild::supportEmail; }
QString AboutInfo::supportEmail() const { return HostBuild::supportEmail; }
QString AboutInfo::wordmark() const { return wordmarkResource(HostBuild::wordmark, dark_); }

void AboutInfo::setDark(bool dark) {
  // A palette change that stays on the same side of the threshold emits nothing. Otherwise dark_
  // has to be stored before the signal, because the dark and wordmark bindings read it back when
  // notified.
  if (dark == dark_) return;
  dark_ = dark;
  emit appearanceChanged();
}

void AboutInfo::open(const QString& url) {
  if (!platform::openUrl(url))
    HostLog::write(QStringLiteral("about: could not open %1: xdg-open is not installed").arg(url));
}

namespace AboutWindow {
namespace {
QPointer<QQuickWindow>& theWindow() {
  // QPointer turns null when the window is destroyed, so a stale address is not handed out.
  static QPointer<QQuickWindow> w;
  return w;
}
}  // namespace

QQuickWindow* make() {
  auto* info = new AboutInfo();
  QQuickWindow* w =
      HostWindows::create(QStringLiteral("AboutWindow.qml"),
                          {{QStringLiteral("about"), QVariant::fromValue<QObject*>(info)}}, QStringLiteral("about"));
  // The info object is made without a parent because the window does not exist yet. From here the
  // window deletes it; when creation failed, nothing else would.
  if (w) info->setParent(w);
  else delete info;
  return w;
}

void show() { HostWindows::bringForwardSingle(theWindow(), make); }

QQuickWindow* window() { return theWindow(); }
}  // namespace AboutWindow
