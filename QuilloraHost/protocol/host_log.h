#pragma once
// The one log of the host: every line goes to /tmp/quillorahost.log (from its own serial queue), to the
// live tail of the newest 200 lines that the Activity window shows, and to stderr when that is a terminal or
// the journal of a service manager. When the path in /tmp is taken by anything but a regular file of this
// user, the log goes to the user's own state folder instead (see private_folder.h), which is said once on
// stderr and in that log's first line.
#include <QObject>
#include <QString>
#include <QStringList>

class HostLogLive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)
  Q_PROPERTY(QString path READ path NOTIFY pathChanged)
 public:
  static constexpr int kMaxLines = 200;
  QStringList lines() const { return lines_; }
  // Where the log file is (HostLog::path()); pathChanged comes on the main queue once it moved.
  QString path() const;
  // Main queue only.
  void append(const QString& message);
 signals:
  void linesChanged();
  void pathChanged();
  // The line just added (stamped), before the oldest is dropped: a view can add a row without redrawing
  // the others.
  void lineAppended(const QString& line);

 private:
  QStringList lines_;
};

namespace HostLog {
// Callable from any thread; returns at once.
void write(const QString& message);
// The observable tail; created on first use.
HostLogLive& live();
// Blocks until every record written so far is in the file (tests, and before exit).
void flush();
// Where records go now: /tmp/quillorahost.log (unless a test redirects it), or the file in the user's
// state folder once that path turned out not to be this user's own file.
QString path();
// Also forgets an earlier move to the state folder.
void setPathForTesting(const QString& path);
// Escapes control characters so that text from outside cannot forge further log lines.
QString escapeControls(const QString& message);
}  // namespace HostLog

// The few lines that also go to the system log (syslog), each prefixed "QuilloraHost: ".
namespace SystemLog {
void write(const QString& message);
}
