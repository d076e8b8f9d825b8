#include "app/tray_shell.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/host_look.h"
#include "app/host_windows.h"
#include "base/scheduler.h"
#include "protocol/host_log.h"

QString TrayShell::tooltip() { return QStringLiteral("Quillora Host — ") + HostTrust::lanFootnote; }

TrayShell::TrayShell(Actions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {}

TrayShell::~TrayShell() { delete menu_; }

void TrayShell::start(bool trayAvailable) {
  if (started_) return;
  started_ = true;
  if (trayAvailable) {
    showTray();
  } else {
    showMenuWindow();
  }
  // After the current work, as a label's appearance would be.
  base::mainQueue().post([self = QPointer<TrayShell>(this)] {
    if (self) emit self->appeared();
  });
}

void TrayShell::showTray() {
  menu_ = new QMenu();
  menu_->addAction(QStringLiteral("Pair a phone…"), [this] { actions_.pair(); });
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Show activity"), [this] { actions_.showActivity(); });
  menu_->addAction(QStringLiteral("About"), [this] { actions_.showAbout(); });
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit"), [this] { actions_.quit(); });

  tray_ = new QSystemTrayIcon(this);
  repaintIcon();
  tray_->setToolTip(tooltip());
  tray_->setContextMenu(menu_);
  // A left click opens the same menu as a right click: the icon has nothing else to do.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  connect(qApp, &QGuiApplication::paletteChanged, this, [this] { repaintIcon(); });
  tray_->show();
  HostLog::write(QStringLiteral("tray: icon shown"));
}

void TrayShell::repaintIcon() {
  const qreal dpr = qApp->primaryScreen() ? qApp->primaryScreen()->devicePixelRatio() : 1.0;
  tray_->setIcon(QIcon(QPixmap::fromImage(TrayIcon::make(TrayIcon::inkFor(QGuiApplication::palette()), dpr))));
}

void TrayShell::showMenuWindow() {
  menuWindow_ = HostWindows::create(QStringLiteral("MenuWindow.qml"),
                                    {{QStringLiteral("shell"), QVariant::fromValue<QObject*>(this)}},
                                    QStringLiteral("menu"));
  HostLog::write(QStringLiteral("tray: no system tray here, showing the menu window instead"));
  if (!menuWindow_) return;
  // The top-left corner, where a panel's menu would drop down; it covers no window in the middle.
  if (QScreen* screen = QGuiApplication::primaryScreen()) menuWindow_->setPosition(screen->availableGeometry().topLeft());
  menuWindow_->show();
}
