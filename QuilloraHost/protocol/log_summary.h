#pragma once
// Lines that strangers can make the host write as fast as they can connect (a connection accepted, one that
// never authenticated, a refused hello) would grow the log without bound. Each kind of line is written for
// its first few in a minute; after those, the minute's count of the ones held back is written in one line
// at the end of that minute, and so on each minute while they keep coming. Keyed by kind, not by peer: many
// addresses do not buy more lines. Nothing is held back without being counted, and the counts still due
// are written by flush(). Lines of a phone whose session opened never come here.
#include <QString>
#include <functional>
#include <map>

#include "base/scheduler.h"

class LogSummary {
 public:
  static constexpr int kFirst = 5;
  static constexpr base::Duration kWindow = base::seconds(60);

  // `sink` writes one line (HostLog::write unless a test or another log is given).
  explicit LogSummary(std::function<void(const QString&)> sink);
  ~LogSummary();

  // The host log's summary of lines about connections that have not authenticated, and the system log's.
  static LogSummary& strangers();
  static LogSummary& strangersSystemLog();

  // Main queue only. `kind` names the line for counting and in the summary; lines that differ only in what
  // a stranger chose (a name, an address) share one kind.
  void write(const QString& kind, const QString& message);
  void write(const QString& message) { write(message, message); }
  // Writes the counts still held back, and starts every kind afresh (at shutdown).
  void flush();

  // "<kind> (N more like this in the last minute)".
  static QString summaryLine(const QString& kind, qint64 held);

 private:
  struct Kind {
    int written = 0;
    qint64 held = 0;
    base::Timer window;
  };
  void endWindow(const QString& kind);

  std::function<void(const QString&)> sink_;
  std::map<QString, Kind> kinds_;
};
