#pragma once
// Starting a desktop application by name, the way a launcher would: through its desktop entry, with the
// entry's command split into arguments and run without a shell.
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

struct DesktopEntry {
  QString id;        // file name without ".desktop"
  QString name;      // Name=
  QStringList argv;  // Exec= split into arguments, field codes removed
};

// Splits a desktop entry's Exec value into arguments (quoting and escapes as desktop entries define
// them) and drops field codes (%f, %U, ...); "%%" becomes "%". nullopt for a malformed value.
std::optional<QStringList> splitExec(const QString& exec);

// Finds the entry for an application name: a desktop file id or a Name= that matches without regard to
// case, in $XDG_DATA_HOME/applications and then each of $XDG_DATA_DIRS. Hidden entries are skipped.
std::optional<DesktopEntry> findDesktopEntry(const QString& appName);

enum class LaunchResult { started, refused, notFound, failed };

// Launches the named application detached from the host (its own session, reaped at once). A name that
// begins with "-" or holds "/" is refused. Blocks only until the program has been executed.
LaunchResult launchApplication(const QString& appName);

}  // namespace platform
