/*
 * Counts lines by kind, passes the first of them to the sink and turns the rest into one summary
 * line when the kind's timer fires. write() creates the entry and starts its timer, endWindow()
 * re-arms it or drops the entry, and flush() ends all windows early.
 */
#include "protocol/log_summary.h"

#include "base/queue_check.h"
#include "protocol/host_log.h"

LogSummary::LogSummary(std::function<void(const QString&)> sink) : sink_(std::move(sink)) {}

LogSummary::~LogSummary() { flush(); }

LogSummary& LogSummary::strangers() {
  static LogSummary* s = new LogSummary([](const QString& line) { HostLog::write(line); });  // never destroyed
  return *s;
}

LogSummary& LogSummary::strangersSystemLog() {
  static LogSummary* s = new LogSummary([](const QString& line) { SystemLog::write(line); });
  return *s;
}

QString LogSummary::summaryLine(const QString& kind, qint64 held) {
  return QStringLiteral("%1 (%2 more like this in the last minute)").arg(kind).arg(held);
}

void LogSummary::write(const QString& kind, const QString& message) {
  QUILLORA_ON_MAIN();
  auto [it, fresh] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  if (fresh) k.window = base::mainQueue().after(kWindow, [this, kind] { endWindow(kind); });
  if (k.written < kFirst) {
    ++k.written;
    sink_(message);
  } else {
    ++k.held;
  }
}

void LogSummary::endWindow(const QString& kind) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) return;
  Kind& k = it->second;
  if (k.held == 0) {
    // A quiet minute: the next burst of this kind is written in full again, up to kFirst.
    kinds_.erase(it);
    return;
  }
  sink_(summaryLine(kind, k.held));
  // `written` keeps its value, so the next window holds back all its lines. Of 12 lines in the
  // first minute, 5 are written and 7 counted; 3 in the second are all counted.
  k.held = 0;
  k.window = base::mainQueue().after(kWindow, [this, kind] { endWindow(kind); });
}

void LogSummary::flush() {
  QUILLORA_ON_MAIN();
  for (auto& [kind, k] : kinds_)
    if (k.held > 0) sink_(summaryLine(kind, k.held));
  kinds_.clear();
}
