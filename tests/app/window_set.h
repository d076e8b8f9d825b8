#pragma once
// The host's windows as the keyboard and screen-reader tests open them: each over a host state of the
// test's own, with one paired and connected phone, and every action it can take recorded by name.
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <memory>

#include "app/menu_view_model.h"
#include "app/tray_shell.h"
#include "protocol/identity.h"
#include "server/host_state.h"

class WindowSet {
 public:
  // The phone the menu lists and the state names as connected.
  static inline const QString kPhone = QStringLiteral("Bars Phone");

  // `storeDir`: where the identity store of the test's phone lives.
  explicit WindowSet(const QString& storeDir);
  ~WindowSet();

  // Every window and wizard page by name: menu, welcome, pairing, wizard-input, wizard-screen,
  // wizard-summary, wizard-restart, about, activity.
  static const QStringList& names();
  // Opens and shows the window `name`; null when it could not be made. One window of a set at a time.
  QQuickWindow* open(const QString& name);

  HostState state;
  // How the desktop the windows are opened on grants input and the screen, and whether a tray shows the menu.
  platform::GrantWay way = platform::GrantWay::xtest;
  bool trayShown = true;
  // The names of the actions the open window asked for, in order (menu hooks, wizard and welcome steps).
  QStringList actions;

 private:
  Identity identity_;
  PairedDevices paired_;
  std::unique_ptr<MenuViewModel> menu_;
  std::unique_ptr<TrayShell> shell_;
  QPointer<QQuickWindow> window_;
};
