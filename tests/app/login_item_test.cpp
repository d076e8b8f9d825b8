// "Start at login" as an autostart entry, in a home folder whose path needs quoting.
#include "app/login_item.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>

#include "app/host_alert.h"
#include "platform/linux/linux_backends.h"
#include "gui_app.h"
#include "support/temp_dir.h"

namespace {

struct ScriptedAlerts : HostAlerts {
  int answer = 0;
  QList<AlertText> asked;
  int ask(const AlertText& a) override {
    asked << a;
    return answer;
  }
};

// The desktop-entry reader's two layers: string escapes, then the Exec split.
QStringList readExec(const QString& entryPath) {
  QFile f(entryPath);
  if (!f.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith("Exec=")) continue;
    QString v = QString::fromUtf8(line.mid(5)), out;
    for (qsizetype i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        const QChar n = v[++i];
        out += n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n == 'r' ? QChar('\r') : n == 's' ? QChar(' ') : n;
      } else {
        out += v[i];
      }
    }
    return platform::splitExec(out).value_or(QStringList{});
  }
  return {};
}

TEST(LoginItemExec, ArgumentsComeBackWhole) {
  const QStringList cases[] = {
      {QStringLiteral("/usr/bin/QuilloraHost")},
      {QStringLiteral("/home/a b/it's/QuilloraHost")},
      {QStringLiteral("/o\"dd/$HOME/`id`/back\\slash/t\tab")},
      {QStringLiteral("/opt/100%/QuilloraHost")},
      {QStringLiteral("/opt/a b/100%%/QuilloraHost")},
      {QStringLiteral("/x/host"), QStringLiteral(""), QStringLiteral("--flag=a;b|c&d")},
  };
  for (const QStringList& argv : cases) {
    const QString value = LoginItem::execValue(argv);
    EXPECT_FALSE(value.contains('\n')) << value.toStdString();
    TempDir dir;
    QFile f(dir.file(QStringLiteral("e.desktop")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nExec=" + value.toUtf8() + "\n");
    f.close();
    EXPECT_EQ(readExec(f.fileName()), argv) << value.toStdString();
  }
  // Plain paths stay unquoted; a blank or an apostrophe makes the argument quoted.
  EXPECT_EQ(LoginItem::execValue({QStringLiteral("/usr/bin/QuilloraHost")}), QStringLiteral("/usr/bin/QuilloraHost"));
  EXPECT_EQ(LoginItem::execValue({QStringLiteral("/a b/it's")}), QStringLiteral("\"/a b/it's\""));
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guiApp();  // the one application object of this test program
    home = root.path() + QStringLiteral("/Jo's home dir");
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/my bin's")));
    // The host reached through a path that only works when the Exec line is quoted right.
    host = home + QStringLiteral("/my bin's/Quillora Host");
    ASSERT_TRUE(QFile::link(QStringLiteral(QUILLORA_HOST_BIN), host));
  }

  TempDir root;
  QString home, host;
  ScriptedAlerts alerts;
};

TEST_F(LoginItemTest, TheToggleCreatesAndRemovesAnEntryThatStartsTheHost) {
  LoginItem item(alerts, {home + QStringLiteral("/.config/autostart"), host});
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.set(true));
  EXPECT_TRUE(item.enabled());
  EXPECT_TRUE(QFile::exists(home + QStringLiteral("/.config/autostart/quillora-host.desktop")));
  EXPECT_EQ(readExec(item.entryPath()), QStringList{host});

  // Started the way a session starts autostart entries (GLib's desktop-entry launcher), the host comes up:
  // it takes the single-instance lock in its runtime folder.
  const QString runtime = root.path() + QStringLiteral("/run");
  ASSERT_TRUE(QDir().mkpath(runtime));
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcess launcher;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.remove(QStringLiteral("DISPLAY"));
  launcher.setProcessEnvironment(env);
  // The host finds its runtime folder by its user id: in a mount namespace of its own, the test's folder is
  // that folder.
  launcher.start(
      QStringLiteral("unshare"),
      {"--mount", "/bin/sh", "-c",
       "mkdir -p /run/user && mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/$(id -u) "
       "&& mount --bind \"$0\" /run/user/$(id -u) && exec gio launch \"$1\"",
       runtime, item.entryPath()});
  ASSERT_TRUE(launcher.waitForFinished(10000));
  EXPECT_EQ(launcher.exitCode(), 0) << launcher.readAllStandardError().toStdString();
  qint64 pid = 0;
  QElapsedTimer t;
  t.start();
  while (pid == 0 && t.elapsed() < 20000) {
    QFile lock(runtime + QStringLiteral("/quillora-host.lock"));
    if (lock.open(QIODevice::ReadOnly)) pid = lock.readAll().split(' ').value(0).toLongLong();
    if (pid == 0) QThread::msleep(100);
  }
  ASSERT_GT(pid, 0) << "the host did not start from the entry";
  // The same file, whatever path it shows through: from another mount namespace (a chroot's, say) the link
  // reads as the path outside it.
  struct stat ran {
  }, built{};
  ASSERT_EQ(::stat(QByteArray("/proc/" + QByteArray::number(pid) + "/exe").constData(), &ran), 0);
  ASSERT_EQ(::stat(QUILLORA_HOST_BIN, &built), 0);
  EXPECT_TRUE(ran.st_dev == built.st_dev && ran.st_ino == built.st_ino)
      << QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).toStdString();
  ::kill(pid_t(pid), SIGTERM);
  // Not our child: gone (or a zombie awaiting its reaper) is enough before the folders go.
  for (int i = 0; i < 100; ++i) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) break;
    const QByteArray s = stat.readAll();
    if (s.mid(s.lastIndexOf(')') + 2, 1) == "Z") break;
    QThread::msleep(100);
  }

  ASSERT_TRUE(item.set(false));
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(QFile::exists(item.entryPath()));
  // Off when it is already off is still a success.
  EXPECT_TRUE(item.set(false));
  EXPECT_TRUE(alerts.asked.isEmpty());
}

TEST_F(LoginItemTest, AnEntryTheSessionSwitchedOffReadsAsOff) {
  LoginItem item(alerts, {home + QStringLiteral("/.config/autostart"), host});
  ASSERT_TRUE(item.set(true));
  QFile f(item.entryPath());
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("Hidden=true\n");
  f.close();
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.set(true));
  EXPECT_TRUE(item.enabled());
}

TEST_F(LoginItemTest, AFailedChangeIsShownAndLeavesTheSwitch) {
  // The autostart folder cannot be made: a file stands where it should be.
  QFile blocker(home + QStringLiteral("/.config"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  LoginItem item(alerts, {home + QStringLiteral("/.config/autostart"), host});
  EXPECT_FALSE(item.set(true));
  EXPECT_FALSE(item.enabled());
  ASSERT_EQ(alerts.asked.size(), 1);
  EXPECT_EQ(alerts.asked[0].message, QStringLiteral("Couldn’t change “Start at login”"));
  EXPECT_FALSE(alerts.asked[0].informative.isEmpty());
}

}  // namespace
