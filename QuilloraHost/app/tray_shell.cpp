#include "app/tray_shell.h"

#include <QApplication>
#include <algorithm>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/host_deck.h"
#include "app/tray_icon.h"
#include "app/host_symbol.h"
#include "app/menu_view_model.h"
#include "app/host_windows.h"
#include "app/palette_watch.h"
#include "base/scheduler.h"
#include "protocol/host_log.h"

QString TrayShell::tooltip() { return QStringLiteral("Quillora Host — ") + HostTrust::lanFootnote; }

TrayShell::TrayShell(Actions actions, MenuViewModel& menu, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menuModel_(menu) {}

TrayShell::~TrayShell() {
  // The window shows the menu model, which need not outlive the shell.
  delete menuWindow_.data();
  delete menu_;
}

void TrayShell::start(bool trayAvailable) {
  if (started_) return;
  started_ = true;
  if (trayAvailable) {
    showTray();
  } else {
    showMenuWindow();
  }
  // After the current work, as a label's appearance would be.
  base::mainQueue().async([self = QPointer<TrayShell>(this)] {
    if (self) emit self->appeared();
  });
}

void TrayShell::setTrayAvailable(bool available) {
  if (!started_ || available == (tray_ != nullptr)) return;
  if (available) {
    // The window stood in for the icon; from now on the icon opens it as a drop-down.
    dropMenuWindow();
    showTray();
  } else {
    hideTray();
    showMenuWindow();
  }
}

void TrayShell::dropMenuWindow() {
  if (!menuWindow_) return;
  menuWindow_->close();
  menuWindow_->deleteLater();
  menuWindow_ = nullptr;
}

void TrayShell::hideTray() {
  // The menu window made as a drop-down would vanish at the first focus change: it is made again as the
  // stand-in that stays.
  dropMenuWindow();
  delete tray_;
  tray_ = nullptr;
  delete menu_;
  menu_ = nullptr;
  HostLog::write(QStringLiteral("tray: icon removed"));
  emit trayShownChanged();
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
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) openMenuWindow();
  });
  PaletteWatch::onChange(tray_, [this] { repaintIcon(); });
  tray_->show();
  HostLog::write(QStringLiteral("tray: icon shown"));
  emit trayShownChanged();
}

void TrayShell::repaintIcon() { tray_->setIcon(TrayIcon::icon(TrayIcon::inkFor(QGuiApplication::palette()))); }

QQuickWindow* TrayShell::makeMenuWindow(bool dismissOnDeactivate) {
  HostSymbol::registerWithQml();
  QQuickWindow* w = HostWindows::create(QStringLiteral("MenuWindow.qml"),
                                        {{QStringLiteral("menu"), QVariant::fromValue<QObject*>(&menuModel_)},
                                         {QStringLiteral("dismissOnDeactivate"), dismissOnDeactivate}},
                                        QStringLiteral("menu"));
  // Each time it shows: the login item, the paired phones and the stale-copy review are read afresh.
  if (w)
    connect(w, &QWindow::visibleChanged, &menuModel_, [this](bool visible) {
      if (visible) menuModel_.appeared();
    });
  return w;
}

void TrayShell::showMenuWindow() {
  // Without a tray it stays until the user closes it; a tray appearing or a new start brings it back.
  menuWindow_ = makeMenuWindow(false);
  HostLog::write(QStringLiteral("tray: no system tray here, showing the menu window instead"));
  if (!menuWindow_) return;
  // The top-left corner, where a panel's menu would drop down; it covers no window in the middle.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    menuWindow_->setPosition(screen->availableGeometry().topLeft());
  menuWindow_->show();
}

void TrayShell::openMenuWindow() {
  if (!menuWindow_) menuWindow_ = makeMenuWindow(true);
  if (!menuWindow_) return;
  // Under the icon when the tray tells where it is, else at the pointer; kept on the screen either way.
  const QRect icon = tray_ ? tray_->geometry() : QRect();
  QPoint at = icon.isValid() ? QPoint(icon.center().x() - menuWindow_->width() / 2, icon.bottom() + 4) : QCursor::pos();
  if (QScreen* screen =
          QGuiApplication::screenAt(at) ? QGuiApplication::screenAt(at) : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - menuWindow_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - menuWindow_->height())));
    if (icon.isValid() && icon.top() > area.center().y())
      at.setY(std::max(area.top(), icon.top() - menuWindow_->height() - 4));
  }
  menuWindow_->setPosition(at);
  menuWindow_->show();
  menuWindow_->raise();
  menuWindow_->requestActivate();
}
