#include "app/uninstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QSettings>
#include <QStandardPaths>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/host_alert.h"
#include "app/login_item.h"
#include "base/scheduler.h"
#include "cast/session/cast_log.h"
#include "platform/process.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/private_folder.h"

Uninstaller::Places Uninstaller::defaultPlaces() {
  // Qt keeps the compiled QML of the windows under the cache location, the organisation's folder.
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/") +
                        QCoreApplication::organizationName();
  return {Identity::supportDirectory(),
          QSettings().fileName(),
          QCoreApplication::organizationName().isEmpty() ? QString() : cache,
          // The state folder holds the logs that moved there from /tmp.
          {HostLog::path(), QString::fromLatin1(cast_log::kPath), private_folder::path()},
          QCoreApplication::applicationFilePath()};
}

Uninstaller::Uninstaller(HostAlerts& alerts, LoginItem& loginItem, Places places, std::function<void()> quit)
    : alerts_(alerts), loginItem_(loginItem), places_(std::move(places)), quit_(std::move(quit)) {}

QString Uninstaller::owningPackage(const QString& executable) {
  const QString file = QFileInfo(executable).canonicalFilePath();
  if (file.isEmpty()) return {};
  const QString dpkgQuery = QStandardPaths::findExecutable(QStringLiteral("dpkg-query"));
  if (dpkgQuery.isEmpty()) return {};
  const auto query = platform::process::run(QFile::encodeName(dpkgQuery).toStdString(),
                                            {"dpkg-query", "-S", QFile::encodeName(file).toStdString()},
                                            std::chrono::milliseconds(5000), true);
  if (!query.ok()) return {};
  // "package[:arch]: /path"; a path diverted or owned by several packages names them all.
  const QString line = QString::fromUtf8(query.output).section('\n', 0, 0);
  return line.section(QStringLiteral(": "), 0, 0).section(QStringLiteral(", "), 0, 0).section(':', 0, 0).trimmed();
}

namespace {

// The running program's file is still there: a package removed meanwhile (the host keeps running) took it, and
// the kernel then names the file " (deleted)".
bool programPresent(const QString& executable) {
  return !executable.isEmpty() && !executable.endsWith(QLatin1String(" (deleted)")) && QFileInfo::exists(executable);
}

QString confirmation(const std::optional<QString>& package, const QString& executable) {
  QStringList lines{QStringLiteral("This will:"), QStringLiteral("• quit the host and stop it starting at login"),
                    QStringLiteral("• forget every paired phone and all settings"),
                    QStringLiteral("• delete its logs and its cached windows")};
  if (!programPresent(executable)) lines << QStringLiteral("• nothing more: the program itself is already removed");
  else if (!package) lines << QStringLiteral("• leave the program itself installed (looking up its package…)");
  else if (!package->isEmpty())
    lines << QStringLiteral("• leave the package “%1” installed: remove it with “sudo apt remove %1”").arg(*package);
  else lines << QStringLiteral("• leave the program itself where it is: %1").arg(executable);
  lines << QString() << QStringLiteral("Files your phone sent to this computer are kept in your Downloads folder.");
  return lines.join('\n');
}

// The package query's answer, shared by the worker's reply and the open alert.
struct Lookup {
  std::optional<QString> package;
  std::function<void(const QString&)> show;
};

}  // namespace

Uninstaller::~Uninstaller() = default;

void Uninstaller::run() {
  if (!lookupQueue_) lookupQueue_ = std::make_unique<base::SerialQueue>("quillora.uninstall");
  auto lookup = std::make_shared<Lookup>();
  const QString executable = places_.executable;
  lookupQueue_->async([lookup, executable] {
    QString package = owningPackage(executable);
    base::mainQueue().async([lookup, executable, package = std::move(package)] {
      lookup->package = package;
      if (lookup->show) lookup->show(confirmation(lookup->package, executable));
    });
  });
  AlertText question{AlertText::Style::warning,
                     QStringLiteral("Uninstall Quillora Host?"),
                     confirmation(std::nullopt, executable),
                     {QStringLiteral("Uninstall"), QStringLiteral("Cancel")},
                     {}};
  question.follow = [lookup, executable](std::function<void(const QString&)> show) {
    lookup->show = std::move(show);
    if (lookup->show && lookup->package) lookup->show(confirmation(lookup->package, executable));
  };
  const int answer = alerts_.ask(question);
  if (answer != 0) return;
  // Confirmed before the query returned: its answer decides the advice below, so it is awaited (bounded).
  QElapsedTimer waited;
  waited.start();
  while (!lookup->package && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const QString package = lookup->package.value_or(QString());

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
  for (const QString& p : QStringList{places_.settingsFile, places_.dataDir, places_.cacheDir} + places_.logs)
    if (QDir::isAbsolutePath(p) && QDir::cleanPath(p) != QStringLiteral("/")) late << p;
  // The settings folder goes too when the host's file was all it held (rmdir leaves a folder with more).
  const QString settingsFolder = QFileInfo(places_.settingsFile).absolutePath();
  const QString script =
      QStringLiteral("sleep %1; folder=$1; shift; rm -rf -- \"$@\"; rmdir -- \"$folder\" 2>/dev/null; exit 0")
          .arg(kCleanupDelaySeconds);
  std::vector<std::string> argv{"/bin/sh", "-c", script.toStdString(), "sh",
                                QFile::encodeName(settingsFolder).toStdString()};
  for (const QString& p : late) argv.push_back(QFile::encodeName(p).toStdString());
  platform::process::spawnDetached("/bin/sh", argv, {platform::process::kDevNull, STDOUT_FILENO, STDERR_FILENO});

  if (!package.isEmpty())
    alerts_.ask(
        {AlertText::Style::informational,
         QStringLiteral("Quillora Host’s data is removed"),
         QStringLiteral("The program is still installed by the package “%1”. Remove it with:\n\nsudo apt remove %1")
             .arg(package),
         {},
         {}});
  if (quit_) quit_();
}
