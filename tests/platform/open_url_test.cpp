// Opening a URL hands it to xdg-open and leaves nothing behind to reap: no child, no thread.
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <thread>

#include <sys/wait.h>

#include "support/temp_dir.h"

namespace {

int threadCount() {
  return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// What the fake xdg-open wrote (it writes its argument and a newline), waiting a while for it.
QByteArray waitForFile(const QString& path) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray text = f.readAll();
      if (text.endsWith('\n')) return text;
    }
    std::this_thread::yield();
  }
  return {};
}

}  // namespace

TEST(OpenUrl, HandsTheUrlToXdgOpenAndLeavesNoChild) {
  TempDir dir;
  const QString out = dir.file("opened");
  QFile script(dir.file("xdg-open"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Reads its input first (which must be /dev/null, or it would wait), and lingers a little afterwards, so
  // a child that were still ours would show.
  script.write(QStringLiteral("#!/bin/sh\nread -r nothing; printf '%s\\n' \"$1\" > '%1.tmp'; mv '%1.tmp' '%1'\n"
                              "sleep 1\n")
                   .arg(out)
                   .toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray savedPath = qgetenv("PATH");
  qputenv("PATH", (dir.path() + ":/usr/bin:/bin").toUtf8());

  const int threads = threadCount();
  const bool started = platform::openUrl(QStringLiteral("file:///usr/share/doc/README.md#permissions"));
  const pid_t child = ::waitpid(-1, nullptr, WNOHANG);
  const int err = errno;
  EXPECT_TRUE(started);
  EXPECT_EQ(child, -1);  // no child of ours, running or exited
  EXPECT_EQ(err, ECHILD);
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(waitForFile(out), QByteArray("file:///usr/share/doc/README.md#permissions\n"));

  qputenv("PATH", dir.file("nowhere").toUtf8());
  EXPECT_FALSE(platform::openUrl(QStringLiteral("file:///x")));
  qputenv("PATH", savedPath);
}
