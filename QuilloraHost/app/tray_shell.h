#pragma once
// What the host puts on screen before any window is open: a tray icon with its menu, or, where the
// desktop has no system tray (a bare X server), a small menu window opened at start with the same actions.
// Either way `appeared` is emitted once, when it is first on screen (the first-appearance check hangs on it).
#include <QObject>
#include <QString>
#include <functional>

class QMenu;
class QQuickWindow;
class QSystemTrayIcon;

class TrayShell : public QObject {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> pair, showActivity, showAbout, quit;
  };
  // The tray icon's tooltip: "Quillora Host — " and the trust line.
  static QString tooltip();

  explicit TrayShell(Actions actions, QObject* parent = nullptr);
  ~TrayShell() override;

  // Shows the tray icon when `trayAvailable`, else the menu window. Once.
  void start(bool trayAvailable);
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* menu() const { return menu_; }
  QQuickWindow* menuWindow() const { return menuWindow_; }

  Q_INVOKABLE void pair() { actions_.pair(); }
  Q_INVOKABLE void showActivity() { actions_.showActivity(); }
  Q_INVOKABLE void showAbout() { actions_.showAbout(); }
  Q_INVOKABLE void quit() { actions_.quit(); }

 signals:
  void appeared();

 private:
  void showTray();
  void showMenuWindow();
  void repaintIcon();

  Actions actions_;
  bool started_ = false;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QQuickWindow* menuWindow_ = nullptr;
};
