#pragma once
// The menu as the window tests set it up: a paired phone's record, hooks that report by name which one was
// called, and the shell without a tray, whose menu window is then open.
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>

#include "app/menu_view_model.h"
#include "app/tray_shell.h"
#include "protocol/identity.h"

// A phone as pairing records it; name in UTF-8.
inline Identity::Device pairedPhone(const char* dev, const char* name, const char* platform) {
  return {QString::fromLatin1(dev),      QStringLiteral("c3Br"),          QString::fromUtf8(name),
          QString::fromLatin1(platform), QDateTime::currentDateTimeUtc(), std::nullopt};
}

// Every hook of the menu's actions, each reporting its own name ("showAbout"); the login item reads as off,
// and its change reports "startAtLogin on" or "startAtLogin off" and takes.
inline MenuViewModel::Hooks recordingHooks(std::function<void(const QString&)> called) {
  MenuViewModel::Hooks hooks;
  auto record = [called](const char* what) { return [called, what] { called(QString::fromLatin1(what)); }; };
  hooks.openPermissions = record("openPermissions");
  hooks.resetPermissions = record("resetPermissions");
  hooks.recheckPermissions = record("recheckPermissions");
  hooks.pair = record("pair");
  hooks.stopCast = record("stopCast");
  hooks.showActivity = record("showActivity");
  hooks.showAbout = record("showAbout");
  hooks.openUrl = [called](const QString&) {
    called(QStringLiteral("checkForUpdates"));
    return true;
  };
  hooks.quit = record("quit");
  hooks.uninstall = record("uninstall");
  hooks.readStartsAtLogin = [] { return false; };
  hooks.setStartsAtLogin = [called](bool on) {
    called(on ? QStringLiteral("startAtLogin on") : QStringLiteral("startAtLogin off"));
    return true;
  };
  return hooks;
}

// The shell where no tray is: it opens its menu window at once and takes it with it when it goes.
inline std::unique_ptr<TrayShell> shellWithoutTray(MenuViewModel& menu) {
  auto shell = std::make_unique<TrayShell>(TrayShell::Actions{[] {}, [] {}, [] {}, [] {}}, menu);
  shell->start(false);
  return shell;
}
