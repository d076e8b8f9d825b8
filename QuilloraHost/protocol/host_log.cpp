#include "protocol/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "protocol/private_folder.h"

namespace {

base::SerialQueue* g_logQueue = nullptr;
pid_t g_logOwner = 0;

// At exit the records written so far go out, then the queue's thread ends: the libraries' own teardown
// (Qt's date and locale data among it) follows the exit handlers, and a record still being formatted then
// would crash. The queue itself stays, so a write after this is dropped rather than touching freed memory.
// A forked child has no log thread to wait for.
void finishLogAtExit() {
  if (::getpid() != g_logOwner) return;
  g_logQueue->sync([] {});
  g_logQueue->finish([] {});
}

base::SerialQueue& logQueue() {
  static base::SerialQueue* q = [] {
    // Qt makes its calendar and locale data on first use and frees it at exit in the reverse order of making:
    // made here, before the exit handler is registered, it is still there while the handler writes out the
    // last records.
    (void)QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    g_logQueue = new base::SerialQueue("quillora.hostlog");
    g_logOwner = ::getpid();
    std::atexit(finishLogAtExit);
    return g_logQueue;
  }();
  return *q;
}

std::mutex g_pathMu;
QString& pathRef() {
  static QString p = QStringLiteral("/tmp/quillorahost.log");
  return p;
}
// Set once records for g_movedFrom went to g_movedTo, the file in the state folder; under g_pathMu.
QString g_movedFrom;
QString g_movedTo;

void writeAll(int fd, const QByteArray& bytes) {
  const char* d = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, d, static_cast<size_t>(left));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    d += w;
    left -= w;
  }
}

QByteArray stampedRecord(const QString& message) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  QByteArray rec = (stamp + QStringLiteral(" +0000: ") + message).toUtf8();
  rec.append('\n');
  return rec;
}

bool stderrWantsRecords();

// Appends to path when it is this user's own regular file. A link planted at the path in /tmp must not
// redirect our writes; a FIFO must neither block the log queue (and with it flush at exit) nor receive our
// lines; a file another user made there beforehand, open to us, must not collect this user's log. False
// when the path is taken by any of these; a file of ours that cannot be written just drops the record.
bool appendTo(const QString& path, const QByteArray& bytes) {
  bool foreign = false;
  const int fd = private_folder::openOwnFile(path, false, &foreign);
  if (fd < 0) return !foreign;
  writeAll(fd, bytes);
  ::close(fd);
  return true;
}

// The path was not ours: rather than lose the whole log, it goes on in the user's own state folder, from
// a first line that says why, and the move is said once on stderr and to the Activity window.
QString moveToStateFolder(const QString& from) {
  const QString folder = private_folder::ensure();
  if (folder.isEmpty()) return {};
  const QString to = folder + QLatin1Char('/') + QFileInfo(from).fileName();
  {
    std::lock_guard lk(g_pathMu);
    g_movedFrom = from;
    g_movedTo = to;
  }
  const QString notice = QStringLiteral("host log: %1 is not this user's own file — the log is in %2").arg(from, to);
  const QByteArray rec = stampedRecord(notice);
  appendTo(to, rec);
  writeAll(STDERR_FILENO,
           stderrWantsRecords() ? rec : (QStringLiteral("QuilloraHost: ") + notice + QLatin1Char('\n')).toUtf8());
  base::mainQueue().async([] { emit HostLog::live().pathChanged(); });
  return to;
}

void appendRecord(const QString& path, const QByteArray& bytes) {
  QString moved;
  {
    std::lock_guard lk(g_pathMu);
    if (g_movedFrom == path) moved = g_movedTo;
  }
  if (moved.isEmpty()) {
    if (appendTo(path, bytes)) return;
    moved = moveToStateFolder(path);
    if (moved.isEmpty()) return;
  }
  appendTo(moved, bytes);
}

// Someone started the host by hand (stderr is a terminal), or a service manager collects its output
// (JOURNAL_STREAM names the device and inode of the stream it handed us as stderr): either should see the
// log as it happens. A pipe or file that stderr was sent to, such as a test's capture, gets nothing. Asked
// per record, so a stderr that changes while the host runs is followed.
bool stderrWantsRecords() {
  if (::isatty(STDERR_FILENO)) return true;
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  const QList<QByteArray> parts = QByteArray(stream).split(':');
  if (parts.size() != 2) return false;
  bool devOk = false, inoOk = false;
  const qulonglong dev = parts[0].toULongLong(&devOk), ino = parts[1].toULongLong(&inoOk);
  struct stat st {};
  return devOk && inoOk && ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

QString HostLogLive::path() const { return HostLog::path(); }

void HostLogLive::append(const QString& message) {
  QUILLORA_ON_MAIN();
  static const QString fmt = QStringLiteral("HH:mm:ss");
  lines_.append(QLocale().toString(QTime::currentTime(), fmt) + QStringLiteral("  ") + message);
  emit lineAppended(lines_.constLast());
  emit linesChanged();
  if (lines_.size() > kMaxLines) {
    lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - kMaxLines));
    emit linesChanged();
  }
}

namespace HostLog {

HostLogLive& live() {
  static HostLogLive* l = new HostLogLive();  // never destroyed: writes may arrive during shutdown
  return *l;
}

QString path() {
  std::lock_guard lk(g_pathMu);
  return !g_movedTo.isEmpty() && g_movedFrom == pathRef() ? g_movedTo : pathRef();
}

void setPathForTesting(const QString& p) {
  {
    std::lock_guard lk(g_pathMu);
    pathRef() = p;
    g_movedFrom.clear();
    g_movedTo.clear();
  }
  base::mainQueue().async([] { emit live().pathChanged(); });
}

QString escapeControls(const QString& message) {
  QString out;
  out.reserve(message.size());
  for (QChar c : message) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029) {
      switch (u) {
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default: out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
      }
    } else {
      out += c;
    }
  }
  return out;
}

void write(const QString& message) {
  const QString safe = escapeControls(message);
  base::mainQueue().async([safe] { live().append(safe); });
  QString target;
  {
    std::lock_guard lk(g_pathMu);
    target = pathRef();
  }
  logQueue().async([safe, target] {
    const QByteArray rec = stampedRecord(safe);
    appendRecord(target, rec);
    if (stderrWantsRecords()) writeAll(STDERR_FILENO, rec);
  });
}

void flush() {
  logQueue().sync([] {});
}

}  // namespace HostLog

namespace SystemLog {
void write(const QString& message) {
  const QByteArray m = (QStringLiteral("QuilloraHost: ") + HostLog::escapeControls(message)).toUtf8();
  ::syslog(LOG_NOTICE, "%s", m.constData());
}
}  // namespace SystemLog
