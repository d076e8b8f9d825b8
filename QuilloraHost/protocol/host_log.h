#pragma once
// The one log of the host: every line goes to /tmp/quillorahost.log (from its own serial queue), to the
// live tail of the newest 200 lines that the Activity window shows, and to stderr when that is a terminal or
// the journal of a service manager.
#include <QObject>
#include <QString>
#include <QStringList>

class HostLogLive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)
 public:
  static constexpr int kMaxLines = 200;
  QStringList lines() const { return lines_; }
  // Main queue only.
  void append(const QString& message);
 signals:
  void linesChanged();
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
// Where records go; /tmp/quillorahost.log unless a test redirects it.
QString path();
void setPathForTesting(const QString& path);
// Escapes control characters so that text from outside cannot forge further log lines.
QString escapeControls(const QString& message);
}  // namespace HostLog

// The few lines that also go to the system log (syslog), each prefixed "QuilloraHost: ".
namespace SystemLog {
void write(const QString& message);
}
