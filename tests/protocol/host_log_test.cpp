#include "protocol/host_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <thread>

#include "base/scheduler.h"
#include "support/temp_dir.h"

namespace {
QByteArray readAll(const QString& p) {
  QFile f(p);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}
}  // namespace

class HostLogTest : public ::testing::Test {
 protected:
  void SetUp() override { HostLog::setPathForTesting(dir.file("host.log")); }
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  TempDir dir;
  base::ScopedManualClock clock;
};

TEST_F(HostLogTest, RecordLayoutAndFileMode) {
  HostLog::write(QStringLiteral("hello"));
  HostLog::write(QString());
  HostLog::flush();
  const QByteArray log = readAll(dir.file("host.log"));
  QRegularExpression re(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000: hello\n"
                                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000: \n$"));
  EXPECT_TRUE(re.match(QString::fromUtf8(log)).hasMatch()) << log.constData();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("host.log").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
