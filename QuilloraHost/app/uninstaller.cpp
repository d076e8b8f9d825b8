#include "app/uninstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include "app/host_alert.h"
#include "app/login_item.h"
#include "cast/session/cast_log.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"

Uninstaller::Places Uninstaller::defaultPlaces() {
  return {Identity::supportDirectory(), QSettings().fileName(), {HostLog::path(), QString::fromLatin1(cast_log::kPath)},
          QCoreApplication::applicationFilePath()};
}

Uninstaller::Uninstaller(HostAlerts& alerts, LoginItem& loginItem, Places places, std::function<void()> quit)
    : alerts_(alerts), loginItem_(loginItem), places_(std::move(places)), quit_(std::move(quit)) {}

QString Uninstaller::owningPackage(const QString& executable) {
  const QString file = QFileInfo(executable).canonicalFilePath();
  if (file.isEmpty()) return {};
  QProcess query;
  query.start(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), file});
  if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
    query.kill();
    return {};
  }
  // "package[:arch]: /path"; a path diverted or owned by several packages names them all.
  const QString line = QString::fromUtf8(query.readAllStandardOutput()).section('\n', 0, 0);
  return line.section(QStringLiteral(": "), 0, 0).section(QStringLiteral(", "), 0, 0).section(':', 0, 0).trimmed();
}

void Uninstaller::run() {
  const QString package = owningPackage(places_.executable);
  QStringList lines{QStringLiteral("This will:"), QStringLiteral("• quit the host and stop it starting at login"),
                    QStringLiteral("• forget every paired phone and all settings"),
                    QStringLiteral("• delete its logs")};
  if (!package.isEmpty())
    lines << QStringLiteral("• leave the package “%1” installed: remove it with “sudo apt remove %1”").arg(package);
  else
    lines << QStringLiteral("• leave the program itself where it is: %1").arg(places_.executable);
  lines << QString() << QStringLiteral("Files your phone sent to this computer are kept in your Downloads folder.");
  const int answer = alerts_.ask({AlertText::Style::warning, QStringLiteral("Uninstall Quillora Host?"),
                                  lines.join('\n'), {QStringLiteral("Uninstall"), QStringLiteral("Cancel")}});
  if (answer != 0) return;

  // Best effort from here on: every step runs whatever the one before did, and the host quits.
  loginItem_.remove();
  HostLog::write(QStringLiteral("uninstall: login item removed"));
  {
    QSettings settings(places_.settingsFile, QSettings::IniFormat);
    settings.clear();
    settings.sync();
  }
  if (!places_.dataDir.isEmpty()) QDir(places_.dataDir).removeRecursively();

  // The quitting host still writes its settings and a last log line, so these go once it has stopped. The
  // paths reach the script only as its positional parameters: no character in them can become shell code.
  QStringList late;
  for (const QString& p : QStringList{places_.settingsFile, places_.dataDir} + places_.logs)
    if (QDir::isAbsolutePath(p) && QDir::cleanPath(p) != QStringLiteral("/")) late << p;
  const QString script = QStringLiteral("sleep %1; exec rm -rf -- \"$@\"").arg(kCleanupDelaySeconds);
  QProcess::startDetached(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + late);

  if (!package.isEmpty())
    alerts_.ask({AlertText::Style::informational, QStringLiteral("Quillora Host’s data is removed"),
                 QStringLiteral("The program is still installed by the package “%1”. Remove it with:\n\nsudo apt remove %1")
                     .arg(package),
                 {}});
  if (quit_) quit_();
}
