#pragma once
// What the host puts on screen before any window is open: a tray icon whose click opens the menu window
// (its right click the same actions as a plain menu), or, while the desktop has no tray (a bare X server,
// a panel that has not started yet or went away), the menu window opened in its place, which the user may
// close (Escape or its own Close). A tray that appears later gets the icon and closes that window; a tray
// that goes brings the window back. Either way `appeared` is emitted once, when the host is first on
// screen (the first-appearance check hangs on it).
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <functional>

class MenuViewModel;
class QMenu;
class QSystemTrayIcon;

class TrayShell : public QObject {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> pair, showActivity, showAbout, quit;
  };
  // The tray icon's tooltip: "Quillora Host — " and the trust line.
  static QString tooltip();

  // `menu` is what the menu window shows; it must outlive the shell.
  TrayShell(Actions actions, MenuViewModel& menu, QObject* parent = nullptr);
  ~TrayShell() override;

  // Shows the tray icon when `trayAvailable`, else the menu window. Once.
  void start(bool trayAvailable);
  // The tray came or went after the start: the icon or the menu window takes over.
  void setTrayAvailable(bool available);
  QSystemTrayIcon* tray() const { return tray_; }
  // The icon is in the tray (else the menu window stands in for it, or nothing is shown yet).
  bool trayShown() const { return tray_ != nullptr; }
  QMenu* menu() const { return menu_; }
  QQuickWindow* menuWindow() const { return menuWindow_; }
  // Opens the menu window under the tray icon (or at the pointer), in front and focused.
  void openMenuWindow();

  Q_INVOKABLE void pair() { actions_.pair(); }
  Q_INVOKABLE void showActivity() { actions_.showActivity(); }
  Q_INVOKABLE void showAbout() { actions_.showAbout(); }
  Q_INVOKABLE void quit() { actions_.quit(); }

 signals:
  void appeared();
  void trayShownChanged();

 private:
  void showTray();
  void hideTray();
  void showMenuWindow();
  void dropMenuWindow();
  QQuickWindow* makeMenuWindow(bool dismissOnDeactivate);
  void repaintIcon();

  Actions actions_;
  MenuViewModel& menuModel_;
  bool started_ = false;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QPointer<QQuickWindow> menuWindow_;
};
