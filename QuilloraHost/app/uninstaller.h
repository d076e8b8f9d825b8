#pragma once
// Removes what the host has put in this user's account: paired phones and identity, settings, the
// autostart entry and the logs, after one confirmation; then the host quits. The program itself belongs to
// whoever installed it: for a package install the user is told how to remove the package.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "base/serial_queue.h"

class HostAlerts;
class LoginItem;

class Uninstaller {
 public:
  struct Places {
    QString dataDir;       // identity, paired phones (the host's data folder)
    QString settingsFile;  // the host's settings; its folder goes too once nothing else is in it
    QString cacheDir;      // the compiled windows Qt keeps for the host
    QStringList logs;      // the host log and the cast log, and the state folder they may have moved to
    QString executable;    // the running program, to name its package
  };
  static Places defaultPlaces();
  // How long the clean-up waits for the quitting host to stop writing its settings and log.
  static constexpr int kCleanupDelaySeconds = 2;

  Uninstaller(HostAlerts& alerts, LoginItem& loginItem, Places places, std::function<void()> quit);
  ~Uninstaller();

  // The whole uninstall, main thread. The confirmation opens at once; the package that owns the program
  // (a query of a second or two) is named in it when the query returns. Cancel changes nothing; confirming
  // ends with `quit`.
  void run();

  // The Debian package that owns `executable`, empty when it is not a package's file.
  static QString owningPackage(const QString& executable);

 private:
  HostAlerts& alerts_;
  LoginItem& loginItem_;
  Places places_;
  std::function<void()> quit_;
  std::unique_ptr<base::SerialQueue> lookupQueue_;
};
