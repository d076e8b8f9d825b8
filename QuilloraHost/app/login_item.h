#pragma once
// The login item ("Start at login") is an XDG autostart entry for the host in the user's autostart folder. The entry is the
// whole state: present (and not hidden) means the session starts the host at login.
#include <QString>
#include <QStringList>

class HostAlerts;

class LoginItem {
 public:
  struct Place {
    QString autostartDir;  // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart
    QString executable;    // what the entry starts
  };
  static Place defaultPlace();

  LoginItem(HostAlerts& alerts, Place place = defaultPlace());

  QString entryPath() const;
  // What the menu's switch shows.
  bool enabled() const;
  // Creates or removes the entry. True only when the change was made; a failure is shown in an alert and
  // logged, and the switch should stay where it was.
  bool set(bool on);
  // Removes the entry without asking or showing anything (the uninstaller's step). True when none is left.
  bool remove();

  // An Exec= value that desktop-entry readers split back into exactly `argv`: each argument quoted by the
  // Exec rules when it holds a reserved character, "%" doubled, then escaped as a desktop-entry string.
  static QString execValue(const QStringList& argv);

 private:
  HostAlerts& alerts_;
  Place place_;
};
