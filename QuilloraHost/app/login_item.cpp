/*
 * Turns start at login on and off by writing or deleting one desktop-entry file, and reads the
 * state back from that same file, so no copy of it is kept in memory. set() builds the Exec line
 * through execValue(), which quotes each argument first and escapes the joined result second. Both
 * branches of set() leave a failure's text in one string, which is shown and logged at the end.
 */
#include "app/login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QCoreApplication>

#include "app/host_alert.h"
#include "protocol/host_log.h"

namespace {

// Characters after which an Exec argument must be quoted.
const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

// Quotes are added only when needed, but "%" is doubled either way, since a single one starts a
// field code in Exec: 50% becomes 50%% without quotes. An empty argument is quoted because it
// would vanish when the line is split.
QString quoteArgument(const QString& arg) {
  QString out;
  const bool quote =
      arg.isEmpty() || std::any_of(arg.begin(), arg.end(), [](QChar c) { return kReserved.contains(c); });
  for (QChar c : arg) {
    if (c == '%') {
      out += QStringLiteral("%%");
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? '"' + out + '"' : out;
}

// The general escapes of a desktop-entry string value, applied on top of the Exec quoting.
QString escapeValue(const QString& v) {
  QString out;
  for (QChar c : v) {
    if (c == '\\') out += QStringLiteral("\\\\");
    else if (c == '\n') out += QStringLiteral("\\n");
    else if (c == '\t') out += QStringLiteral("\\t");
    else if (c == '\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

}  // namespace

LoginItem::Place LoginItem::defaultPlace() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG rules want a relative path ignored, so it is treated like an unset variable.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return {config + QStringLiteral("/autostart"), QCoreApplication::applicationFilePath()};
}

LoginItem::LoginItem(HostAlerts& alerts, Place place) : alerts_(alerts), place_(std::move(place)) {}

QString LoginItem::entryPath() const { return place_.autostartDir + QStringLiteral("/quillora-host.desktop"); }

bool LoginItem::enabled() const {
  QFile f(entryPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  // A session manager's "off" for an entry it keeps.
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QByteArray l = line.trimmed();
    if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

QString LoginItem::execValue(const QStringList& argv) {
  QStringList quoted;
  for (const QString& a : argv) quoted << quoteArgument(a);
  // The argument /opt/My $App/host is quoted to "/opt/My \$App/host", then escaped to "/opt/My
  // \\$App/host"; a reader undoes the two layers in the opposite order.
  return escapeValue(quoted.join(' '));
}

bool LoginItem::remove() {
  QFile f(entryPath());
  return !f.exists() || f.remove();
}

bool LoginItem::set(bool on) {
  QString error;
  if (on) {
    QSaveFile f(entryPath());
    if (!QDir().mkpath(place_.autostartDir)) {
      error = QStringLiteral("Cannot create the folder %1.").arg(place_.autostartDir);
    } else if (f.open(QIODevice::WriteOnly)) {
      const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillora Host\nExec=%1\n")
                                .arg(execValue({place_.executable}));
      f.write(entry.toUtf8());
      // commit() also fails when the write before it did, and the real path is replaced only on
      // success, so an earlier entry survives a failure.
      if (!f.commit()) error = f.errorString();
    } else {
      error = f.errorString();
    }
    if (error.isEmpty()) {
      HostLog::write(QStringLiteral("start at login: enabled"));
      return true;
    }
  } else {
    QFile f(entryPath());
    // An entry that is already gone counts as switched off, not as an error.
    if (!f.exists() || f.remove()) {
      HostLog::write(QStringLiteral("start at login: disabled"));
      return true;
    }
    error = f.errorString();
  }
  alerts_.ask({AlertText::Style::warning, QStringLiteral("Couldn’t change “Start at login”"), error, {}, {}});
  HostLog::write(QStringLiteral("start at login failed: ") + error);
  return false;
}
