// Launching applications from their desktop entries. The command line comes from the entry alone; the
// requested name only selects the entry, so a phone can never add arguments or name a path.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include "platform/app_launcher.h"
#include "platform/linux/linux_backends.h"
#include "platform/process.h"

#include <unistd.h>

namespace platform {

std::optional<QStringList> splitExec(const QString& exec) {
  QStringList out;
  QString cur;
  bool inArg = false, quoted = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 >= exec.size()) return std::nullopt;
        const QChar n = exec[++i];
        if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
        cur += n;
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        // A literal percent is "%%" inside quotes too; field codes are not allowed there, so any other
        // percent stays as written.
        cur += c;
        ++i;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inArg) out << cur;
      cur.clear();
      inArg = false;
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (i + 1 >= exec.size()) return std::nullopt;
      const QChar code = exec[++i];
      if (code == '%') cur += '%';
      // every other field code expands to nothing: we pass no files, URLs, icons or names
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg && !cur.isEmpty()) out << cur;
  if (out.isEmpty()) return std::nullopt;
  return out;
}

namespace {

// The general string escapes of desktop entry values (\s \n \t \r \\).
QString unescapeValue(const QString& v) {
  QString out;
  for (qsizetype i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const QChar n = v[++i];
      if (n == 's') out += ' ';
      else if (n == 'n') out += '\n';
      else if (n == 't') out += '\t';
      else if (n == 'r') out += '\r';
      else if (n == '\\') out += '\\';
      else {
        out += '\\';
        out += n;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

struct Parsed {
  QString name, exec;
  bool hidden = false, isApp = false;
};

Parsed parseEntry(const QString& path) {
  Parsed p;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return p;
  QTextStream in(&f);
  bool inMain = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith('[')) {
      inMain = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inMain || line.startsWith('#')) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QLatin1String("Name")) p.name = value;
    else if (key == QLatin1String("Exec")) p.exec = unescapeValue(value);
    else if (key == QLatin1String("Type")) p.isApp = value == QLatin1String("Application");
    else if (key == QLatin1String("Hidden") || key == QLatin1String("NoDisplay"))
      p.hidden = p.hidden || (key == QLatin1String("Hidden") && value == QLatin1String("true"));
  }
  return p;
}

QStringList applicationDirs() {
  QStringList dirs;
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
  dirs << home + QStringLiteral("/applications");
  QString data = qEnvironmentVariable("XDG_DATA_DIRS");
  if (data.isEmpty()) data = QStringLiteral("/usr/local/share:/usr/share");
  for (const QString& d : data.split(':', Qt::SkipEmptyParts)) dirs << d + QStringLiteral("/applications");
  return dirs;
}

// The executable's absolute path, searched in PATH here (the child only calls execve).
QByteArray resolveProgram(const QString& prog) {
  if (prog.contains('/')) return QFileInfo(prog).isExecutable() ? QFile::encodeName(prog) : QByteArray();
  const QString found = QStandardPaths::findExecutable(prog);
  return found.isEmpty() ? QByteArray() : QFile::encodeName(found);
}

}  // namespace

std::optional<DesktopEntry> findDesktopEntry(const QString& appName) {
  if (appName.isEmpty()) return std::nullopt;
  const QStringList dirs = applicationDirs();
  std::optional<DesktopEntry> byName;
  for (const QString& dir : dirs) {
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable);
    for (const QFileInfo& fi : files) {
      const QString id = fi.completeBaseName();
      const bool idMatch = id.compare(appName, Qt::CaseInsensitive) == 0;
      if (!idMatch && byName) continue;
      const Parsed p = parseEntry(fi.filePath());
      if (p.hidden || !p.isApp || p.exec.isEmpty()) continue;
      const bool nameMatch = p.name.compare(appName, Qt::CaseInsensitive) == 0;
      if (!idMatch && !nameMatch) continue;
      auto argv = splitExec(p.exec);
      if (!argv) continue;
      DesktopEntry e{id, p.name, *argv};
      if (idMatch) return e;  // an exact id beats a display name
      byName = e;
    }
  }
  return byName;
}

LaunchResult launchApplication(const QString& appName) {
  if (appName.isEmpty() || appName.startsWith('-') || appName.contains('/')) return LaunchResult::refused;
  const auto entry = findDesktopEntry(appName);
  if (!entry) return LaunchResult::notFound;
  const QByteArray path = resolveProgram(entry->argv.first());
  if (path.isEmpty()) return LaunchResult::notFound;

  std::vector<std::string> argv;
  for (const QString& a : entry->argv) argv.push_back(a.toStdString());
  // The application is re-parented to init, so nothing of ours waits for it; it keeps the host's output.
  const bool started =
      process::spawnDetached(path.toStdString(), argv, {process::kDevNull, STDOUT_FILENO, STDERR_FILENO});
  return started ? LaunchResult::started : LaunchResult::failed;
}

namespace {
class DesktopEntryLauncher : public AppLauncher {
 public:
  LaunchResult launch(const QString& appName) override { return launchApplication(appName); }
};
}  // namespace

std::unique_ptr<AppLauncher> makeAppLauncher() { return std::make_unique<DesktopEntryLauncher>(); }

}  // namespace platform
