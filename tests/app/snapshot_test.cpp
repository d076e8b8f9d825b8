// `--snapshot <dir>`: the real host draws its windows into PNG files at scale 2 and exits 0 without
// starting (no log line of a launch), whatever becomes of the folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

struct SnapshotRun {
  int exitCode = -1;
  QString err;
  qint64 pid = 0;
};

SnapshotRun snapshot(const QString& folder, const TempDir& home) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.file("home"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.file("home/.config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.file("home/.local/share"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(QUILLORA_BINARY_DIR "/QuilloraHost/QuilloraHost"), {QStringLiteral("--snapshot"), folder});
  p.waitForStarted();
  const qint64 pid = p.processId();
  p.waitForFinished(60000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError()), pid};
}

const QStringList kFiles{"about.png", "pairing.png", "welcome.png"};

TEST(SnapshotTest, WritesEachWindowAtScaleTwoAndReplacesOldFiles) {
  TempDir dir;
  const QString folder = dir.file("shots/new/deeper");
  SnapshotRun run = snapshot(folder, dir);
  ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
  EXPECT_TRUE(run.err.endsWith("wrote snapshots to " + folder + "\n")) << run.err.toStdString();
  EXPECT_FALSE(run.err.contains("could not render")) << run.err.toStdString();
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), kFiles);
  const QImage welcome(QDir(folder).filePath("welcome.png"));
  EXPECT_EQ(welcome.width(), 1000) << "500 points at two pixels each";
  EXPECT_GT(welcome.height(), 600);
  for (const QString& f : kFiles) EXPECT_FALSE(QImage(QDir(folder).filePath(f)).isNull()) << f.toStdString();

  {
    QFile stale(QDir(folder).filePath("welcome.png"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write("not a picture");
  }
  run = snapshot(folder, dir);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), kFiles);
  EXPECT_EQ(QImage(QDir(folder).filePath("welcome.png")).size(), welcome.size()) << "the old file was replaced";

  QFile log(QStringLiteral("/tmp/quillorahost.log"));
  if (log.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(QString::fromUtf8(log.readAll()).contains(QStringLiteral("QuilloraHost starting (pid %1)").arg(run.pid)))
        << "the host itself never started";
  }
}

TEST(SnapshotTest, AFolderThatCannotBeMadeStillEndsWell) {
  TempDir dir;
  QFile blocker(dir.file("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString folder = dir.file("file/shots");
  const SnapshotRun run = snapshot(folder, dir);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.err.endsWith("wrote snapshots to " + folder + "\n")) << run.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_TRUE(QFileInfo(dir.file("file")).isFile());
  EXPECT_TRUE(QDir(dir.path()).entryList({"*.png"}, QDir::Files).isEmpty());
}

}  // namespace
