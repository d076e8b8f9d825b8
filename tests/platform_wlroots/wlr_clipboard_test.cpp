// The clipboard through a real headless sway's data control, with wl-copy and wl-paste as the other programs:
// selections far larger than a pipe's buffer pass whole both ways, the host's own selection reads back at once
// and gives way to another program's, a selection's owner that never writes holds a read only for a bounded
// time, files are offered and found as file managers write them, and a read right after another program's
// copy gets that copy even while the clipboard's thread is starved of the CPU.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/wlr_data_control_clipboard.h"
#include "support/qt_app.h"
#include "support/sway_session.h"

namespace {

QByteArray wlPaste(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("wl-paste"), QStringList{QStringLiteral("--no-newline")} + args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return {};
  return p.readAllStandardOutput();
}

void wlCopy(const QByteArray& data, const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("wl-copy"), args);
  p.write(data);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_EQ(p.exitCode(), 0);
}

bool within(int ms, const std::function<bool()>& f) {
  QElapsedTimer t;
  t.start();
  while (!f()) {
    if (t.elapsed() > ms) return false;
    QThread::msleep(20);
  }
  return true;
}

QByteArray large(char seed) {
  QByteArray text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += QByteArray::number(i) + seed + "é😀\n";
  return text;
}

// The id of this process's thread named `name`, 0 when there is none.
pid_t threadNamed(const std::string& name) {
  pid_t found = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    if (comm == name) found = pid_t(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return found;
}

// Starves one thread: it is pinned, at the lowest priority, to a CPU where a thread of ours spins, as on a
// machine under heavy load. Undone by ending the spinner; the starved thread keeps its pinning.
class Starve {
 public:
  explicit Starve(pid_t tid) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ok_ = ::sched_setaffinity(tid, sizeof one, &one) == 0 && ::setpriority(PRIO_PROCESS, id_t(tid), 19) == 0;
    spinner_ = std::thread([this, one] {
      ::sched_setaffinity(0, sizeof one, &one);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~Starve() {
    stop_ = true;
    spinner_.join();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

class WlrClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    makeCoreApplicationIfNone();
    ASSERT_TRUE(SwaySession::shared().ok()) << "the headless sway session did not start";
  }
  void SetUp() override {
    QString error;
    clipboard_ = platform::wlr::connectDataControlClipboard(&error);
    ASSERT_TRUE(clipboard_) << error.toStdString();
  }
  std::unique_ptr<platform::Clipboard> clipboard_;
};

TEST_F(WlrClipboard, SelectionsLargerThanAPipePassWholeBothWays) {
  const QByteArray mine = large('a');
  clipboard_->setText(QString::fromUtf8(mine));
  EXPECT_TRUE(within(5000, [&] { return wlPaste({}) == mine; })) << wlPaste({}).size();

  const QByteArray theirs = large('b');
  wlCopy(theirs, {QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")});
  EXPECT_TRUE(within(5000, [&] { return clipboard_->text() == QString::fromUtf8(theirs); }));
}

TEST_F(WlrClipboard, TheHostsOwnSelectionReadsBackAtOnceAndGivesWayToAnother) {
  clipboard_->setText(QStringLiteral("mine"));
  EXPECT_EQ(clipboard_->text(), QStringLiteral("mine"));  // before the compositor has echoed it
  wlCopy("theirs", {});
  EXPECT_TRUE(within(5000, [&] { return clipboard_->text() == QStringLiteral("theirs"); }))
      << clipboard_->text().value_or(QStringLiteral("(none)")).toStdString();
  wlCopy({}, {QStringLiteral("--clear")});
  EXPECT_TRUE(within(5000, [&] { return !clipboard_->text(); }));
}

TEST_F(WlrClipboard, AnOwnerThatNeverWritesHoldsAReadOnlyABoundedTime) {
  QProcess owner;
  owner.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("stuck")});
  ASSERT_TRUE(owner.waitForStarted(5000));
  ASSERT_TRUE(within(5000, [&] { return clipboard_->text() == QStringLiteral("stuck"); }));
  ::kill(pid_t(owner.processId()), SIGSTOP);
  QElapsedTimer t;
  t.start();
  const std::optional<QString> text = clipboard_->text();
  const qint64 took = t.elapsed();
  ::kill(pid_t(owner.processId()), SIGCONT);
  owner.kill();
  owner.waitForFinished(5000);
  EXPECT_EQ(text, std::nullopt);
  EXPECT_LT(took, 2500);  // one read given up after its stall, not one per text type
}

TEST_F(WlrClipboard, FilesAreOfferedAndFoundAsFileManagersWriteThem) {
  const QUrl a = QUrl::fromLocalFile(QStringLiteral("/tmp/a file.txt")), b = QUrl::fromLocalFile("/tmp/b.bin");
  clipboard_->setFiles({a, b});
  const QByteArray list = a.toEncoded() + "\r\n" + b.toEncoded() + "\r\n";
  EXPECT_TRUE(within(5000, [&] {
    return wlPaste({QStringLiteral("--type"), QStringLiteral("text/uri-list")}) == list;
  }));
  EXPECT_EQ(wlPaste({QStringLiteral("--type"), QStringLiteral("x-special/gnome-copied-files")}),
            "copy\n" + a.toEncoded() + "\n" + b.toEncoded());
  EXPECT_EQ(clipboard_->firstFileUrl(), a);
  EXPECT_EQ(clipboard_->text(), std::nullopt);  // files are not text

  struct Case {
    QByteArray list;
    std::optional<QUrl> first;
  } cases[] = {
      {"# a comment\r\nhttps://example.invalid/x\r\nfile:///tmp/c%20d.txt\r\n", QUrl::fromLocalFile("/tmp/c d.txt")},
      {"file:///tmp/e.txt\nfile:///tmp/f.txt\n", QUrl::fromLocalFile("/tmp/e.txt")},
      {"https://example.invalid/only\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.toStdString());
    wlCopy(c.list, {QStringLiteral("--type"), QStringLiteral("text/uri-list")});
    EXPECT_TRUE(within(5000, [&] {
      return wlPaste({QStringLiteral("--type"), QStringLiteral("text/uri-list")}) == c.list;
    }));
    EXPECT_EQ(clipboard_->firstFileUrl(), c.first);
  }
  wlCopy("just text", {});
  EXPECT_TRUE(within(5000, [&] { return clipboard_->text() == QStringLiteral("just text"); }));
  EXPECT_EQ(clipboard_->firstFileUrl(), std::nullopt);
}

TEST_F(WlrClipboard, AReadRightAfterAnotherProgramsCopyGetsThatCopyWhileTheClipboardThreadIsStarved) {
  const pid_t tid = threadNamed("quillora.wlclip");
  ASSERT_NE(tid, 0) << "the clipboard's thread was not found";
  wlCopy("before", {});
  ASSERT_TRUE(within(5000, [&] { return clipboard_->text() == QStringLiteral("before"); }));
  clipboard_->setText(QStringLiteral("the host's own"));  // also the host's selection must give way at once

  const Starve starve(tid);
  ASSERT_TRUE(starve.ok());
  constexpr int kRounds = 20;
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    const QString copied = QStringLiteral("copy %1 ✓").arg(i);
    wlCopy(copied.toUtf8(), {});
    const std::optional<QString> read = clipboard_->text();  // at once: wl-copy has set the selection
    if (read != copied) {
      ++wrong;
      ADD_FAILURE() << "round " << i << ": " << read.value_or(QStringLiteral("(none)")).toStdString();
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << kRounds;
}

}  // namespace
