// `--snapshot <dir>`: the real host draws its windows into eleven PNG files at scale 2 and exits 0 without
// starting (no log line of a launch), whatever becomes of the folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include "app/host_deck.h"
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

const QStringList kFiles{
    "about.png",           "illustration-granted.png",     "illustration.png",     "pairing.png",
    "welcome.png",         "wizard-1-accessibility.png",   "wizard-1-granted.png", "wizard-1-restart-pending.png",
    "wizard-2-screen.png", "wizard-3-restart-pending.png", "wizard-3-summary.png"};

QImage shot(const QString& folder, const char* name) {
  return QImage(QDir(folder).filePath(QString::fromLatin1(name)));
}

// The colour at a point of the picture, in points (two pixels each).
QRgb at(const QImage& image, QPointF point) { return image.pixel(int(point.x() * 2), int(point.y() * 2)); }

// Points of the 560 × 712 wizard and the 520 × 240 picture, from their layouts: the centres of the two
// progress dots, a spot only the wider "Restart and finish" covers at the summary's foot, and a spot of
// the app switch's track that the knob covers in neither position, and a spot inside the pointer at its
// start point, below the app's row.
constexpr QPointF kDot1{509, 49.5}, kDot2{524, 49.5}, kWideButtonOnly{345, 672};
constexpr QPointF kTrack{433, 128}, kPointer{362, 157.5}, kCorner{3, 3};
// The illustration's title bar as this desktop draws one: its left end plain (no coloured circles there),
// the close button's cross at the right.
constexpr QPointF kTitleBarLeft{56, 37}, kCloseCross{460.5, 36.5};

TEST(SnapshotTest, WritesEachWindowAtScaleTwoAndReplacesOldFiles) {
  TempDir dir;
  const QString folder = dir.file("shots/new/deeper");
  SnapshotRun run = snapshot(folder, dir);
  ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
  EXPECT_TRUE(run.err.endsWith("wrote snapshots to " + folder + "\n")) << run.err.toStdString();
  EXPECT_FALSE(run.err.contains("could not render")) << run.err.toStdString();
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), kFiles);
  for (const QString& f : kFiles) EXPECT_FALSE(QImage(QDir(folder).filePath(f)).isNull()) << f.toStdString();

  // Sizes in pixels; 0: the height follows the content.
  const struct {
    const char* name;
    int width, height;
  } sizes[] = {
      {"wizard-1-accessibility.png", 1120, 1424},
      {"wizard-2-screen.png", 1120, 1424},
      {"wizard-1-granted.png", 1120, 1424},
      {"wizard-3-summary.png", 1120, 1424},
      {"wizard-1-restart-pending.png", 1120, 1424},
      {"wizard-3-restart-pending.png", 1120, 1424},
      {"welcome.png", 1000, 0},
      {"illustration.png", 1040, 480},
      {"illustration-granted.png", 1040, 480},
  };
  for (const auto& s : sizes) {
    const QImage image = shot(folder, s.name);
    EXPECT_EQ(image.width(), s.width) << s.name;
    if (s.height) {
      EXPECT_EQ(image.height(), s.height) << s.name;
    }
  }
  const QImage welcome = shot(folder, "welcome.png");
  EXPECT_GT(welcome.height(), 600);

  // The forced host states, seen in the pictures: which page each wizard is on and what it offers, and the
  // switch off or on. None of these depends on this machine's real grants.
  const QRgb accent = HostDeck::accent, hairline = HostDeck::hairline, green = HostDeck::statusGreen;
  const struct {
    const char* name;
    QPointF point;
    QRgb colour;
    bool same;
  } pixels[] = {
      {"wizard-1-accessibility.png", kDot1, accent, true},
      {"wizard-1-accessibility.png", kDot2, hairline, true},
      {"wizard-2-screen.png", kDot1, hairline, true},
      {"wizard-2-screen.png", kDot2, accent, true},
      {"wizard-3-summary.png", kDot1, hairline, true},
      {"wizard-3-summary.png", kDot2, hairline, true},
      {"wizard-3-summary.png", kWideButtonOnly, HostDeck::accentFill, false},
      {"wizard-1-restart-pending.png", kDot1, green, true},
      {"wizard-1-restart-pending.png", kDot2, green, true},
      {"wizard-3-restart-pending.png", kDot1, green, true},
      {"wizard-3-restart-pending.png", kWideButtonOnly, HostDeck::accentFill, true},
      {"illustration.png", kTrack, hairline, true},
      {"illustration.png", kCorner, HostDeck::deck, true},
      {"illustration.png", kPointer, HostDeck::surface, false},
      {"illustration.png", kTitleBarLeft, HostDeck::capTop, true},
      {"illustration.png", kCloseCross, HostDeck::sublegend, true},
      {"illustration-granted.png", kPointer, HostDeck::surface, true},
      {"illustration-granted.png", kTrack, green, true},
      {"illustration-granted.png", kCorner, HostDeck::deck, true},
  };
  for (const auto& p : pixels) {
    const QColor seen = QColor(at(shot(folder, p.name), p.point));
    if (p.same) {
      EXPECT_EQ(seen.rgb(), QColor(p.colour).rgb())
          << p.name << " at " << p.point.x() << "," << p.point.y() << ": " << seen.name().toStdString();
    } else {
      EXPECT_NE(seen.rgb(), QColor(p.colour).rgb()) << p.name << " at " << p.point.x() << "," << p.point.y();
    }
  }

  {
    QFile stale(QDir(folder).filePath("welcome.png"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write("not a picture");
  }
  // Only what the log gained during this run counts: the log keeps earlier runs, whose pids come round again.
  QFile log(QStringLiteral("/tmp/quillorahost.log"));
  const qint64 logBefore = QFileInfo(log).size();
  run = snapshot(folder, dir);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), kFiles);
  EXPECT_EQ(shot(folder, "welcome.png").size(), welcome.size()) << "the old file was replaced";

  if (log.open(QIODevice::ReadOnly) && log.seek(logBefore)) {
    EXPECT_FALSE(
        QString::fromUtf8(log.readAll()).contains(QStringLiteral("QuilloraHost starting (pid %1)").arg(run.pid)))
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
