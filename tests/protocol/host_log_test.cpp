#include "protocol/host_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/scheduler.h"
#include "support/temp_dir.h"

namespace {
QByteArray readAll(const QString& p) {
  QFile f(p);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Everything readable on fd until its writer is gone (a pipe's EOF, a terminal's EIO once its last slave
// closed), waiting at most a few seconds for data still on its way through a terminal's line discipline.
QByteArray drain(int fd) {
  QByteArray out;
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// Points this process's stderr at fd and JOURNAL_STREAM at `journal` (unset when empty) until destroyed.
class StderrRedirect {
 public:
  StderrRedirect(int fd, const std::string& journal) : saved_(::dup(STDERR_FILENO)) {
    if (const char* j = std::getenv("JOURNAL_STREAM")) journal_ = j;
    ::dup2(fd, STDERR_FILENO);
    if (journal.empty()) ::unsetenv("JOURNAL_STREAM");
    else ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (journal_) ::setenv("JOURNAL_STREAM", journal_->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
  }

 private:
  int saved_;
  std::optional<std::string> journal_;
};

std::string streamId(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
}  // namespace

class HostLogTest : public ::testing::Test {
 protected:
  // A log that moves to the state folder moves into this test's own folder, never the caller's home.
  void SetUp() override {
    if (const char* s = std::getenv("XDG_STATE_HOME")) savedState_ = s;
    ::setenv("XDG_STATE_HOME", dir.file("state").toLocal8Bit().constData(), 1);
    HostLog::setPathForTesting(dir.file("host.log"));
  }
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
    if (savedState_) ::setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
  }
  QString movedLog() const { return dir.file("state/quillora-host/host.log"); }
  TempDir dir;
  base::ScopedManualClock clock;

 private:
  std::optional<std::string> savedState_;
};

TEST_F(HostLogTest, RecordLayoutAndFileMode) {
  HostLog::write(QStringLiteral("hello"));
  HostLog::write(QString());
  HostLog::flush();
  const QByteArray log = readAll(dir.file("host.log"));
  QRegularExpression re(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000: hello\n"
                     "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000: \n$"));
  EXPECT_TRUE(re.match(QString::fromUtf8(log)).hasMatch()) << log.constData();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("host.log").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A process that quits right after writing, as the host does: no record is lost, and the log's thread does
// not outlive the exit into the libraries' teardown (that crashed now and then).
TEST_F(HostLogTest, RecordsWrittenJustBeforeExitReachTheFileAndTheExitIsClean) {
  constexpr int kRecords = 3000;
  for (int run = 0; run < 5; ++run) {
    const QString path = dir.file(QStringLiteral("exit-%1.log").arg(run));
    QProcess p;
    p.start(QStringLiteral(HOST_LOG_WRITER_BIN), {path, QString::number(kRecords)});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << "run " << run;
    EXPECT_EQ(p.exitCode(), 0);
    const QList<QByteArray> lines = readAll(path).split('\n');
    ASSERT_EQ(lines.size(), kRecords + 1) << "run " << run;  // the last line ends the file
    EXPECT_TRUE(lines[kRecords - 1].endsWith("record " + QByteArray::number(kRecords - 1)));
  }
}

TEST_F(HostLogTest, ControlCharactersCannotForgeLines) {
  HostLog::write(QStringLiteral("phone says a\nfake line\r\x1b[31m"));
  HostLog::flush();
  const QByteArray log = readAll(dir.file("host.log"));
  EXPECT_EQ(log.count('\n'), 1);
  EXPECT_TRUE(log.endsWith(": phone says a\\nfake line\\r\\u001b[31m\n")) << log.constData();
}

TEST_F(HostLogTest, SymlinkAtThePathIsNotFollowed) {
  const QString target = dir.file("victim");
  QFile v(target);
  ASSERT_TRUE(v.open(QIODevice::WriteOnly));
  v.write("precious");
  v.close();
  ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), dir.file("host.log").toLocal8Bit().constData()), 0);
  HostLog::write(QStringLiteral("x"));
  HostLog::flush();
  EXPECT_EQ(readAll(target), QByteArray("precious"));
}

// A file someone else made at the path beforehand, even one open to everybody, gets none of our lines.
TEST_F(HostLogTest, AFileOfAnotherOwnerAtThePathReceivesNothing) {
  {
    QFile f(dir.file("host.log"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("theirs\n");
  }
  ::chmod(dir.file("host.log").toLocal8Bit().constData(), 0666);
  if (::chown(dir.file("host.log").toLocal8Bit().constData(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to chown";
  HostLog::write(QStringLiteral("secret"));
  HostLog::flush();
  EXPECT_EQ(readAll(dir.file("host.log")), QByteArray("theirs\n"));
}

TEST_F(HostLogTest, ConcurrentWritersNeverInterleaveAndTailKeeps200) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 250; ++i) HostLog::write(QStringLiteral("t%1 line %2 ").arg(t).arg(i) + QString(200, 'x'));
    });
  for (auto& t : ts) t.join();
  HostLog::flush();
  const auto lines = readAll(dir.file("host.log")).split('\n');
  ASSERT_EQ(lines.size(), 1001);  // last element is empty after the final newline
  QRegularExpression re(QStringLiteral("^[0-9: +-]{25}: t\\d line \\d+ x{200}$"));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(re.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].constData();

  clock.clock.runPending();
  const auto tail = HostLog::live().lines();
  ASSERT_EQ(tail.size(), 200);
  QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  t\\d line"));
  EXPECT_TRUE(stamp.match(tail.first()).hasMatch()) << tail.first().toStdString();
}

TEST_F(HostLogTest, PlantedFifoNeitherBlocksNorReceivesLines) {
  const QByteArray fifo = dir.file("host.log").toLocal8Bit();
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
  HostLog::write(QStringLiteral("nobody reads this"));
  HostLog::flush();  // would hang if the write side blocked waiting for a reader
  struct stat st {};
  ASSERT_EQ(::stat(fifo.constData(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // not replaced by a file either
}

TEST_F(HostLogTest, TailKeepsTheNewest200InOrderWhileUnwritableFileIsKeptIntact) {
  // A directory at the path cannot be opened for writing even by root; its records are dropped.
  ASSERT_EQ(::mkdir(dir.file("host.log").toLocal8Bit().constData(), 0700), 0);
  for (int i = 1; i <= 201; ++i) HostLog::write(QStringLiteral("m%1").arg(i));
  HostLog::flush();
  clock.clock.runPending();
  const auto tail = HostLog::live().lines();
  ASSERT_EQ(tail.size(), 200);
  EXPECT_TRUE(tail.first().endsWith(QStringLiteral("  m2"))) << tail.first().toStdString();
  EXPECT_TRUE(tail.last().endsWith(QStringLiteral("  m201"))) << tail.last().toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("host.log").toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(HostLogTest, RecordsAreEchoedToStderrOnlyWhenATerminalOrTheJournalHasIt) {
  enum Sink { Terminal, Pipe, File };
  enum Journal { NoJournal, JournalIsStderr, JournalIsElsewhere, JournalGarbled };
  struct Case {
    const char* name;
    Sink sink;
    Journal journal;
    bool echoed;
  };
  const Case cases[] = {
      {"terminal", Terminal, NoJournal, true},
      {"pipe", Pipe, NoJournal, false},
      {"file", File, NoJournal, false},
      {"pipe the journal handed us", Pipe, JournalIsStderr, true},
      {"file the journal handed us", File, JournalIsStderr, true},
      {"pipe while the journal has another stream", Pipe, JournalIsElsewhere, false},
      {"pipe with an unreadable JOURNAL_STREAM", Pipe, JournalGarbled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int readEnd = -1, writeEnd = -1;
    const QString captured = dir.file(QStringLiteral("stderr-%1").arg(&c - cases));
    if (c.sink == Terminal) {
      ASSERT_EQ(::openpty(&readEnd, &writeEnd, nullptr, nullptr, nullptr), 0);
    } else if (c.sink == Pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      readEnd = fds[0];
      writeEnd = fds[1];
    } else {
      writeEnd = ::open(captured.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(writeEnd, 0);
    }
    std::string journal;
    if (c.journal == JournalIsStderr) journal = streamId(writeEnd);
    if (c.journal == JournalIsElsewhere) {
      const int other = ::open(dir.path().toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      journal = streamId(other);
      ::close(other);
    }
    if (c.journal == JournalGarbled) journal = streamId(writeEnd) + ":7";
    const QString message = QStringLiteral("started with stderr on a %1").arg(QString::fromLatin1(c.name));
    {
      StderrRedirect redirect(writeEnd, journal);
      HostLog::write(message);
      HostLog::flush();
    }
    ::close(writeEnd);
    QByteArray echo = c.sink == File ? readAll(captured) : drain(readEnd);
    if (readEnd >= 0) ::close(readEnd);
    echo.replace("\r\n", "\n");  // a terminal's line discipline turns each newline into both

    // What is echoed is the file's record, byte for byte.
    const auto records = readAll(dir.file("host.log")).split('\n');
    QByteArray record;
    for (const QByteArray& r : records)
      if (r.endsWith(message.toUtf8())) record = r + '\n';
    ASSERT_FALSE(record.isEmpty());
    EXPECT_EQ(echo, c.echoed ? record : QByteArray());
  }
}

// Whatever someone planted at the path, the log is not lost: a fresh process moves it to the user's state
// folder, says so once on stderr and in that log's first line, and leaves the plant as it was.
TEST_F(HostLogTest, APathThatIsNotOurOwnFileMovesTheLogToTheStateFolder) {
  const QByteArray at = dir.file("host.log").toLocal8Bit();
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::function<bool()> intact;
  } cases[] = {
      {"a link to a file of ours",
       [&] {
         QFile v(dir.file("victim"));
         return v.open(QIODevice::WriteOnly) && v.write("precious") == 8 && (v.close(), true) &&
                ::symlink(dir.file("victim").toLocal8Bit().constData(), at.constData()) == 0;
       },
       [&] { return readAll(dir.file("victim")) == "precious"; }},
      {"a FIFO", [&] { return ::mkfifo(at.constData(), 0600) == 0; },
       [&] {
         struct stat st {};
         return ::lstat(at.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"a folder", [&] { return ::mkdir(at.constData(), 0755) == 0; },
       [&] {
         struct stat st {};
         return ::lstat(at.constData(), &st) == 0 && S_ISDIR(st.st_mode);
       }},
      {"a file of another user, open to all",
       [&] {
         QFile f(dir.file("host.log"));
         if (!f.open(QIODevice::WriteOnly) || f.write("theirs\n") != 7) return false;
         f.close();
         return ::chmod(at.constData(), 0666) == 0 && ::chown(at.constData(), 65534, 65534) == 0;
       },
       [&] { return readAll(dir.file("host.log")) == "theirs\n"; }},
  };
  constexpr int kRecords = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir.file("host.log"), dir.file("state")});
    if (!c.plant()) {
      EXPECT_EQ(::geteuid() == 0, false) << "could not plant " << c.name;
      continue;  // only root can give a file away
    }
    QProcess p;
    p.start(QStringLiteral(HOST_LOG_WRITER_BIN), {dir.file("host.log"), QString::number(kRecords)});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(c.intact()) << "the plant was touched";

    const QString notice = QStringLiteral("host log: %1 is not this user's own file — the log is in %2")
                               .arg(dir.file("host.log"), movedLog());
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), QStringLiteral("QuilloraHost: ") + notice + '\n');
    const QList<QByteArray> lines = readAll(movedLog()).split('\n');
    ASSERT_EQ(lines.size(), kRecords + 2);
    EXPECT_TRUE(lines[0].endsWith(": " + notice.toUtf8())) << lines[0].constData();
    EXPECT_TRUE(lines[kRecords].endsWith(": record " + QByteArray::number(kRecords - 1)));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(movedLog()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("state/quillora-host")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// The Activity window learns where the log went; a file of ours at the path keeps it there.
TEST_F(HostLogTest, ThePathFollowsTheMove) {
  HostLog::write(QStringLiteral("stays"));
  HostLog::flush();
  clock.clock.runPending();
  EXPECT_EQ(HostLog::path(), dir.file("host.log"));
  EXPECT_EQ(HostLog::live().path(), dir.file("host.log"));
  ASSERT_TRUE(QFile::remove(dir.file("host.log")));
  ASSERT_EQ(::mkfifo(dir.file("host.log").toLocal8Bit().constData(), 0600), 0);

  int changes = 0;
  QObject::connect(&HostLog::live(), &HostLogLive::pathChanged, [&] { ++changes; });
  HostLog::write(QStringLiteral("moves"));
  HostLog::write(QStringLiteral("follows"));
  HostLog::flush();
  clock.clock.runPending();
  EXPECT_EQ(HostLog::path(), movedLog());
  EXPECT_EQ(HostLog::live().path(), movedLog());
  EXPECT_EQ(changes, 1);
  const QByteArray moved = readAll(movedLog());
  EXPECT_TRUE(moved.contains(": moves\n") && moved.contains(": follows\n") && !moved.contains("stays"));
  QObject::disconnect(&HostLog::live(), &HostLogLive::pathChanged, nullptr, nullptr);
}

// Nothing at the path is no one's plant: a log whose folder is gone drops its records as before, and moves
// nowhere.
TEST_F(HostLogTest, APathInAFolderThatIsGoneDoesNotMoveTheLog) {
  HostLog::setPathForTesting(dir.file("gone/host.log"));
  HostLog::write(QStringLiteral("dropped"));
  HostLog::flush();
  EXPECT_EQ(HostLog::path(), dir.file("gone/host.log"));
  EXPECT_FALSE(QFile::exists(dir.file("state/quillora-host/host.log")));
  EXPECT_FALSE(QFile::exists(dir.file("gone")));
}
