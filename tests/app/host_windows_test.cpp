// The windows' files compiled ahead of the first window.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>

#include "app/gui_app.h"
#include "app/host_windows.h"

namespace {

void runEventsUntil(const std::function<bool()>& until) {
  QElapsedTimer t;
  t.start();
  // Waits for the QML loader thread and the worker, not for a timer.
  while (!until() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(HostWindowsPrepare, EveryWindowFileIsListed) {
  ASSERT_TRUE(guiApp());
  const QStringList windows = QDir(QStringLiteral(":/app/qml")).entryList({QStringLiteral("*Window.qml")});
  ASSERT_FALSE(windows.isEmpty());
  for (const QString& file : windows) EXPECT_TRUE(HostWindows::windowFiles().contains(file)) << file.toStdString();
}

TEST(HostWindowsPrepare, CompilesAheadAndReportsOnceAlsoWhenAFileFails) {
  ASSERT_TRUE(guiApp());
  QStringList files = HostWindows::windowFiles();
  files.insert(1, QStringLiteral("NoSuchWindow.qml"));
  int done = 0;
  HostWindows::prepare(files, {}, [&] { ++done; });
  runEventsUntil([&] { return done > 0; });
  HostWindows::prepare(files, {}, [&] { ++done; });  // once per process: ignored
  QCoreApplication::processEvents();
  EXPECT_EQ(done, 1);

  for (const QString& file : HostWindows::windowFiles()) {
    // An asynchronous load of a file the engine already holds compiled is ready at once; any other is
    // still loading here.
    QQmlComponent c(&HostWindows::engine(), QUrl(QStringLiteral("qrc:/app/qml/") + file), QQmlComponent::Asynchronous);
    EXPECT_EQ(c.status(), QQmlComponent::Ready) << file.toStdString() << ": " << c.errorString().toStdString();
  }
}

}  // namespace
