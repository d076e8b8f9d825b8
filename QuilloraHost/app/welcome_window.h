#pragma once
// "Welcome to Quillora Host": offered once, on the first run. It says where the host lives, shows the two
// grants as they stand (live), and hands over to the permission wizard.
#include <QObject>
#include <QString>
#include <functional>

#include "platform/permissions.h"

class HostState;
class QQuickWindow;
class TrayShell;

class WelcomeViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY changed)
  Q_PROPERTY(bool screenAllowed READ screenAllowed NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(QString menuHint READ menuHint NOTIFY changed)
  Q_PROPERTY(QString whereItLives READ whereItLives NOTIFY changed)
  // What grants input and the screen on this desktop, and who else may use them.
  Q_PROPERTY(QString intro READ intro NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
 public:
  // "Check permissions" only when both grants are in place.
  static QString primaryTitle(bool accessibility, bool screen);
  static QString statusWord(bool allowed);
  // Where the menu is: the tray icon, or, with no tray, the menu window standing in for it.
  static QString menuHint(bool trayShown);
  static QString whereItLives(bool trayShown);

  WelcomeViewModel(HostState& state, std::function<void()> presentWizard, QObject* parent = nullptr);
  bool accessibilityAllowed() const;
  bool screenAllowed() const;
  QString primaryTitle() const;
  QString menuHint() const { return menuHint(trayShown_); }
  QString whereItLives() const { return whereItLives(trayShown_); }
  QString intro() const;
  QString note() const;
  // Follows the shell from now on; without one the hint speaks of the tray.
  void followTray(const TrayShell& shell);
  // How the desktop grants; X11's way until told.
  void setGrantWay(platform::GrantWay way);

  // Both close the window; only the primary button opens the wizard.
  Q_INVOKABLE void setUp();
  Q_INVOKABLE void later();

 signals:
  void changed();
  void closeRequested();

 private:
  HostState& state_;
  std::function<void()> presentWizard_;
  bool trayShown_ = true;
  platform::GrantWay way_ = platform::GrantWay::xtest;
};

namespace WelcomeWindow {
// Makes the window on first use and brings it forward. shell: where the menu is shown (the hint follows it);
// way: how the desktop grants, which the texts name.
void show(HostState& state, std::function<void()> presentWizard, const TrayShell* shell = nullptr,
          platform::GrantWay way = platform::GrantWay::xtest);
QQuickWindow* window();
// The unshown window, for the snapshots; the caller owns it.
QQuickWindow* make(HostState& state, std::function<void()> presentWizard, const TrayShell* shell = nullptr,
                   platform::GrantWay way = platform::GrantWay::xtest);
}  // namespace WelcomeWindow
