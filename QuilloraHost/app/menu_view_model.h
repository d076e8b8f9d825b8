#pragma once
// What the menu window shows, worked out from the published host state and the paired phones: the QML only
// lays the lines out. Each line is a map {text, symbol, tint} (tint names a HostDeck colour); a line
// whose text is empty is left out. The actions that belong to other parts of the app are hooks given by
// the composition; one that was not given logs that it is not there instead of doing nothing silently.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "desktop/proximity.h"
#include "platform/permissions.h"
#include "protocol/identity.h"

class HostState;

class MenuViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap listeningLine READ listeningLine NOTIFY changed)
  Q_PROPERTY(QVariantMap busyPortLine READ busyPortLine NOTIFY changed)
  Q_PROPERTY(QVariantMap legacyPhoneLine READ legacyPhoneLine NOTIFY changed)
  Q_PROPERTY(QVariantMap phoneLine READ phoneLine NOTIFY changed)
  Q_PROPERTY(QVariantMap accessibilityLine READ accessibilityLine NOTIFY changed)
  Q_PROPERTY(QVariantMap screenLine READ screenLine NOTIFY changed)
  Q_PROPERTY(QString permissionsLabel READ permissionsLabel NOTIFY changed)
  Q_PROPERTY(bool permissionsPrimary READ permissionsPrimary NOTIFY changed)
  // Under "Reset permissions…": what a reset does on this desktop.
  Q_PROPERTY(QString resetHint READ resetHint NOTIFY changed)
  // One map per paired phone: dev, name, symbol.
  Q_PROPERTY(QVariantList phones READ phones NOTIFY changed)
  Q_PROPERTY(QVariantMap walkAwayLine READ walkAwayLine NOTIFY changed)
  // "Casting to <name> — Stop", empty while nothing is cast.
  Q_PROPERTY(QString castLabel READ castLabel NOTIFY changed)
  Q_PROPERTY(QString lastLine READ lastLine NOTIFY changed)
  Q_PROPERTY(bool startsAtLogin READ startsAtLogin NOTIFY changed)
  // Under "Check for updates…" once it could not open the download page; empty before.
  Q_PROPERTY(QString updatesNote READ updatesNote NOTIFY changed)

 public:
  struct Line {
    QString text, symbol, tint;
    bool operator==(const Line&) const = default;
    QVariantMap toMap() const;
  };

  static constexpr quint16 kPreferredPort = 50808;
  static Line listening(bool listening, const std::optional<quint16>& port);
  // Empty unless the listener had to take another port than the preferred one.
  static Line busyPort(const std::optional<quint16>& port);
  static Line legacyPhone(const std::optional<QString>& name);
  static Line phone(const std::optional<QString>& clientName);
  // Where the desktop portal grants input, the line names its "Remote desktop" dialog; where its portal has
  // none, the line says input cannot be had.
  static Line accessibility(bool trusted, platform::GrantWay way = platform::GrantWay::xtest);
  static Line screenRecording(bool trusted);
  static QString permissionsLabel(bool accessibility, bool screen);
  static Line walkAway(bool armed, const std::optional<ProximityPhase>& phase);
  static QString castLabel(const std::optional<QString>& target);
  // "iphone" for exactly "ios", any other platform a generic phone.
  static QString phoneSymbol(const QString& platform);

  // Everything the menu does outside itself. A missing hook is logged when pressed.
  struct Hooks {
    std::function<void()> openPermissions, resetPermissions, recheckPermissions, pair, stopCast;
    std::function<void()> showActivity, showAbout, quit, uninstall;
    // Opens the download page in the browser; false when nothing could open it.
    std::function<bool(const QString& url)> openUrl;
    // The login item's state now; its change reports whether it took.
    std::function<bool()> readStartsAtLogin;
    std::function<bool(bool)> setStartsAtLogin;
    // Looks for other copies of the host each time the menu appears, silently when nothing new is found.
    std::function<void()> reviewStaleCopies;
    // How the desktop grants input and the screen (it may change once the desktop was asked), which the
    // lines and the reset hint name; none given: X11's way.
    std::function<platform::GrantWay()> grantWay;
  };

  MenuViewModel(HostState& state, Identity& identity, PairedDevices& paired, Hooks hooks, QObject* parent = nullptr);

  QVariantMap listeningLine() const;
  QVariantMap busyPortLine() const;
  QVariantMap legacyPhoneLine() const;
  QVariantMap phoneLine() const;
  QVariantMap accessibilityLine() const;
  QVariantMap screenLine() const;
  QString permissionsLabel() const;
  bool permissionsPrimary() const;
  QString resetHint() const;
  QVariantList phones() const;
  QVariantMap walkAwayLine() const;
  QString castLabel() const;
  QString lastLine() const;
  bool startsAtLogin() const { return startsAtLogin_; }
  QString updatesNote() const { return updatesNote_; }
  // What the menu shows when `url` could not be opened.
  static QString unopenedPage(const QString& url);

  // Each time the window shows: the login item, the paired phones and the stale-copy review.
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void openPermissions() { call(hooks_.openPermissions, "the permission wizard"); }
  Q_INVOKABLE void resetPermissions() { call(hooks_.resetPermissions, "permission reset"); }
  Q_INVOKABLE void recheckPermissions() { call(hooks_.recheckPermissions, "permission recheck"); }
  Q_INVOKABLE void pair() { call(hooks_.pair, "pairing"); }
  Q_INVOKABLE void remove(const QString& dev);
  Q_INVOKABLE void removeAll();
  Q_INVOKABLE void stopCast() { call(hooks_.stopCast, "cast stop"); }
  Q_INVOKABLE void showActivity() { call(hooks_.showActivity, "the activity window"); }
  Q_INVOKABLE void showAbout() { call(hooks_.showAbout, "the about window"); }
  // The download page in the browser; where nothing opens web pages, the menu and the log say where it is.
  Q_INVOKABLE void checkForUpdates();
  // The toggle keeps its old state unless the login item really changed.
  Q_INVOKABLE void setStartsAtLogin(bool on);
  Q_INVOKABLE void quit() { call(hooks_.quit, "quit"); }
  Q_INVOKABLE void uninstall() { call(hooks_.uninstall, "the uninstaller"); }

 signals:
  void changed();

 private:
  void call(const std::function<void()>& hook, const char* what);
  void reloadPhones();
  platform::GrantWay way() const { return hooks_.grantWay ? hooks_.grantWay() : platform::GrantWay::xtest; }

  HostState& state_;
  Identity& identity_;
  PairedDevices& paired_;
  Hooks hooks_;
  bool startsAtLogin_ = false;
  QString updatesNote_;
};
