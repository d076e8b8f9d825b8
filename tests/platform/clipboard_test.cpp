/*
 * Checks the Qt clipboard against another X client, xclip, on an Xvfb server of its own. The test
 * first offers text and a file for xclip to read, then lets xclip offer text and reads that back.
 * The server has to be up before the QGuiApplication, which connects to it. Events have to be
 * processed throughout, because an X selection is handed over by its owner on request.
 */
#include "platform/clipboard.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>

#include "support/xvfb.h"

namespace {
// Another X client reads the selection while our event loop serves it.
QByteArray readWithXclip(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xclip"), args);
  QElapsedTimer t;
  t.start();
  while (p.state() != QProcess::NotRunning && t.elapsed() < 5000) {
    // xclip gets its data from this process, so blocking until it ends would leave each waiting
    // for the other; events run between short waits instead.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    p.waitForFinished(10);
  }
  return p.readAllStandardOutput();
}
}  // namespace

TEST(QtClipboard, OtherClientsSeeTextAndFilesAndWeSeeTheirs) {
  XvfbServer x;
  ASSERT_TRUE(x.ok());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  QGuiApplication app(argc, argv);
  const auto board = platform::makeQtClipboard();
  auto& cb = *board;

  cb.setText(QStringLiteral("héllo ✓"));
  EXPECT_EQ(QString::fromUtf8(readWithXclip({"-selection", "clipboard", "-o"})), QStringLiteral("héllo ✓"));

  cb.setFiles({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt"))});
  EXPECT_EQ(readWithXclip({"-selection", "clipboard", "-o", "-t", "text/uri-list"}).trimmed(),
            QByteArray("file:///tmp/a%20b.txt"));
  EXPECT_EQ(readWithXclip({"-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
            QByteArray("copy\nfile:///tmp/a%20b.txt"));
  ASSERT_TRUE(cb.firstFileUrl());
  EXPECT_EQ(cb.firstFileUrl()->toLocalFile(), QStringLiteral("/tmp/a b.txt"));

  // Text set by another client.
  QProcess w;
  w.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
  w.write("from outside");
  w.closeWriteChannel();
  QElapsedTimer t;
  t.start();
  std::optional<QString> got;
  while (t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    got = cb.text();
    if (got && *got == QStringLiteral("from outside")) break;
  }
  EXPECT_EQ(got.value_or(QString()), QStringLiteral("from outside"));
  // The text from outside replaced the copied file, so no file URL may remain.
  EXPECT_FALSE(cb.firstFileUrl());
  w.kill();
  w.waitForFinished();
}
