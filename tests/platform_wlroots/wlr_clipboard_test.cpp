// The clipboard through a real headless sway's data control, with wl-copy and wl-paste as the other programs:
// selections far larger than a pipe's buffer pass whole both ways, the host's own selection reads back at once
// and gives way to another program's, a selection's owner that never writes holds a read only for a bounded
// time, and files are offered and found as file managers write them.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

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

}  // namespace
