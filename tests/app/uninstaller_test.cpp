// The uninstaller on a home folder of its own whose paths hold a blank, an apostrophe, a quote and a "$".
#include "app/uninstaller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QStandardPaths>
#include <QThread>

#include "app/host_alert.h"
#include "app/login_item.h"
#include "gui_app.h"
#include "support/temp_dir.h"

namespace {

struct ScriptedAlerts : HostAlerts {
  int answer = 0;
  QList<AlertText> asked;
  // Started when the first question is answered: the removal is timed from there, not from the package
  // query before it, which a loaded machine can make take seconds.
  QElapsedTimer sinceAnswer;
  // The text each question showed when it opened, and what it came to say while open.
  QStringList opened;
  int ask(const AlertText& a) override {
    asked << a;
    opened << a.informative;
    // A user who reads the question before answering: it stays open until a text it follows is complete.
    if (a.follow) {
      bool updated = false;
      a.follow([&](const QString& text) {
        asked.last().informative = text;
        updated = true;
      });
      QElapsedTimer t;
      t.start();
      while (!updated && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      a.follow({});
    }
    if (asked.size() == 1) sinceAnswer.start();
    return asked.size() == 1 ? answer : 0;
  }
};

// Every file under a folder with its content.
QMap<QString, QByteArray> snapshot(const QString& dir) {
  QMap<QString, QByteArray> out;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    out[f.fileName()] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
  }
  return out;
}

void put(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
}

class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guiApp();  // the one application object of this test program
    home = root.path() + QStringLiteral("/Jo's \"home\" $HOME");
    places = {home + QStringLiteral("/.local/share/Quillora/Quillora Host"),
              home + QStringLiteral("/.config/Quillora/Quillora Host.conf"),
              home + QStringLiteral("/.cache/Quillora"),
              {home + QStringLiteral("/tmp/quillorahost.log"), home + QStringLiteral("/tmp/quillora-cast.log"),
               home + QStringLiteral("/.local/state/quillora-host")},
              home + QStringLiteral("/bin/QuilloraHost")};
    put(places.dataDir + QStringLiteral("/identity.json"), "{\"key\":1}");
    put(places.dataDir + QStringLiteral("/devices.json"), "[]");
    put(places.settingsFile, "[quillora]\ndidShowWelcome=true\n");
    put(places.cacheDir + QStringLiteral("/Quillora Host/qmlcache/a.qmlc"), "compiled");
    for (const QString& log : places.logs.mid(0, 2)) put(log, "line\n");
    // The logs that moved to the state folder when /tmp's paths were not ours.
    put(places.logs[2] + QStringLiteral("/quillorahost.log"), "line\n");
    put(places.logs[2] + QStringLiteral("/quillora-cast.log"), "line\n");
    put(places.executable, "#!/bin/sh\n");
    // Beside what the host owns: kept in every case.
    put(home + QStringLiteral("/Downloads/from phone.txt"), "hello");
    put(home + QStringLiteral("/.config/Quillora/other.conf"), "x=1\n");
    put(home + QStringLiteral("/tmp/unrelated.log"), "keep\n");
    ASSERT_TRUE(login.set(true));
  }

  bool gone(const QString& path) const { return !QFileInfo::exists(path); }

  TempDir root;
  QString home;
  Uninstaller::Places places;
  ScriptedAlerts alerts;
  LoginItem login{alerts, {home + QStringLiteral("/.config/autostart"), home + QStringLiteral("/bin/QuilloraHost")}};
  int quits = 0;
};

TEST_F(UninstallerTest, CancelTouchesNothing) {
  const auto before = snapshot(root.path());
  alerts.answer = 1;
  Uninstaller(alerts, login, places, [this] { ++quits; }).run();
  ASSERT_EQ(alerts.asked.size(), 1);
  EXPECT_EQ(alerts.asked[0].message, QStringLiteral("Uninstall Quillora Host?"));
  EXPECT_EQ(alerts.asked[0].buttons, (QStringList{QStringLiteral("Uninstall"), QStringLiteral("Cancel")}));
  EXPECT_EQ(quits, 0);
  // Longer than the clean-up delay: no late removal was started either.
  QThread::msleep(Uninstaller::kCleanupDelaySeconds * 1000 + 500);
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(UninstallerTest, ConfirmRemovesTheHostsFilesAboutTwoSecondsLater) {
  Uninstaller(alerts, login, places, [this] { ++quits; }).run();
  ASSERT_TRUE(alerts.sinceAnswer.isValid());
  const QElapsedTimer& t = alerts.sinceAnswer;
  EXPECT_EQ(quits, 1);
  // At once: the autostart entry and the paired phones; settings are emptied.
  EXPECT_TRUE(gone(login.entryPath()));
  EXPECT_TRUE(gone(places.dataDir + QStringLiteral("/identity.json")));
  // The files the quitting host may still write are removed by the late clean-up.
  EXPECT_FALSE(gone(places.logs[0]));
  const QStringList late = QStringList{places.settingsFile, places.dataDir, places.cacheDir} + places.logs;
  auto allGone = [&] { return std::all_of(late.begin(), late.end(), [&](const QString& p) { return gone(p); }); };
  while (!allGone() && t.elapsed() < 8000) QThread::msleep(50);
  EXPECT_TRUE(allGone());
  EXPECT_GE(t.elapsed(), 1500);
  EXPECT_LT(t.elapsed(), 6000);
  // What is not the host's stays, the program included (its owner removes it).
  EXPECT_FALSE(gone(home + QStringLiteral("/Downloads/from phone.txt")));
  EXPECT_FALSE(gone(home + QStringLiteral("/.config/Quillora/other.conf")));
  EXPECT_FALSE(gone(home + QStringLiteral("/tmp/unrelated.log")));
  EXPECT_FALSE(gone(places.executable));
  EXPECT_FALSE(gone(home + QStringLiteral("/.config/Quillora"))) << "a settings folder with more in it stays";
  EXPECT_EQ(alerts.asked.size(), 1) << "a program that is no package's file gets no package advice";
}

// The settings folder that held only the host's file goes with it.
TEST_F(UninstallerTest, AnEmptiedSettingsFolderGoes) {
  QFile::remove(home + QStringLiteral("/.config/Quillora/other.conf"));
  Uninstaller(alerts, login, places, [this] { ++quits; }).run();
  const QString folder = home + QStringLiteral("/.config/Quillora");
  QElapsedTimer t;
  t.start();
  while (!gone(folder) && t.elapsed() < 8000) QThread::msleep(50);
  EXPECT_TRUE(gone(folder));
  EXPECT_FALSE(gone(home + QStringLiteral("/.config"))) << "only the host's own folder";
}

TEST(UninstallerPackage, APackagesProgramIsNamedWithItsRemoval) {
  EXPECT_EQ(Uninstaller::owningPackage(QStringLiteral("/usr/bin/env")), QStringLiteral("coreutils"));
  EXPECT_EQ(Uninstaller::owningPackage(QStringLiteral("/nonexistent/QuilloraHost")), QString());
  TempDir dir;
  EXPECT_EQ(Uninstaller::owningPackage(dir.path()), QString());
}

TEST_F(UninstallerTest, APackageInstallIsToldHowToRemoveThePackage) {
  places.executable = QStringLiteral("/usr/bin/env");
  alerts.answer = 1;
  Uninstaller(alerts, login, places, [this] { ++quits; }).run();
  ASSERT_EQ(alerts.asked.size(), 1);
  EXPECT_TRUE(alerts.asked[0].informative.contains(QStringLiteral("sudo apt remove coreutils")))
      << alerts.asked[0].informative.toStdString();
  // It opened before the package query returned, and said so.
  EXPECT_FALSE(alerts.opened[0].contains(QStringLiteral("coreutils")));
  EXPECT_TRUE(alerts.opened[0].contains(QStringLiteral("looking up its package"))) << alerts.opened[0].toStdString();
}

// A program whose file went (its package was removed while the host ran) is not named as left in place: the
// question says it is already removed, both before and after the package query.
TEST_F(UninstallerTest, AProgramFileThatIsGoneIsNotNamed) {
  alerts.answer = 1;
  const QString live = places.executable;
  for (const QString& gone : {home + QStringLiteral("/usr/bin/QuilloraHost"), live + QStringLiteral(" (deleted)")}) {
    SCOPED_TRACE(gone.toStdString());
    alerts.asked.clear();
    alerts.opened.clear();
    places.executable = gone;
    Uninstaller(alerts, login, places, [this] { ++quits; }).run();
    ASSERT_EQ(alerts.asked.size(), 1);
    for (const QString& text : {alerts.opened[0], alerts.asked[0].informative}) {
      EXPECT_FALSE(text.contains(QStringLiteral("/bin/QuilloraHost"))) << text.toStdString();
      EXPECT_TRUE(text.contains(QStringLiteral("the program itself is already removed"))) << text.toStdString();
    }
  }
  EXPECT_EQ(quits, 0);
}

// The places the host removes are where Qt keeps them: the compiled windows live under the cache folder it
// removes (~/.cache/Quillora), the settings file under the settings folder.
TEST(UninstallerPlaces, TheCacheFolderHoldsQtsCompiledWindows) {
  guiApp();
  TempDir root;
  const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
  const QString oldOrg = QCoreApplication::organizationName(), oldApp = QCoreApplication::applicationName();
  qputenv("XDG_CACHE_HOME", root.path().toUtf8());
  QCoreApplication::setOrganizationName(QStringLiteral("Quillora"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillora Host"));
  const Uninstaller::Places places = Uninstaller::defaultPlaces();
  const QString qmlCache =
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/qmlcache");
  QCoreApplication::setOrganizationName(oldOrg);
  QCoreApplication::setApplicationName(oldApp);
  if (oldCache.isNull()) qunsetenv("XDG_CACHE_HOME");
  else qputenv("XDG_CACHE_HOME", oldCache);
  EXPECT_EQ(places.cacheDir, root.path() + QStringLiteral("/Quillora"));
  EXPECT_TRUE(qmlCache.startsWith(places.cacheDir + QStringLiteral("/"))) << qmlCache.toStdString();
}

}  // namespace
