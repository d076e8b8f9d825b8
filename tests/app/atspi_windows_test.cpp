// What a screen reader finds in each window of the host and each page of the wizard, on a real X server
// with the accessibility bus: the window runs in a process of its own (window_showcase), which reports the
// elements of its Qt Quick scene and any visible text or control that none of them names; AT-SPI, read
// through pyatspi, must list exactly those elements, in reading order, and nothing hidden. A change of the
// host's state reaches AT-SPI as a name change.
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>

#include "support/atspi_bus.h"
#include "window_set.h"

namespace {

constexpr int kPatienceMs = 20000;

class AtspiWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ok()); }
  void TearDown() override { closeShowcase(); }

  // Starts the window and returns what it reports of its scene, up to "ready".
  QStringList openShowcase(const QString& name) {
    closeShowcase();
    auto env = AtspiDesktop::appEnvironment();
    env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    showcase = std::make_unique<QProcess>();
    showcase->setProcessEnvironment(env);
    showcase->start(QStringLiteral(WINDOW_SHOWCASE_BIN), {name});
    QStringList lines;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kPatienceMs) {
      if (!showcase->canReadLine() && !showcase->waitForReadyRead(200)) {
        if (showcase->state() == QProcess::NotRunning) break;
        continue;
      }
      while (showcase->canReadLine()) {
        const QString line = QString::fromUtf8(showcase->readLine()).chopped(1);
        if (line == QLatin1String("ready")) return lines;
        lines << line;
      }
    }
    ADD_FAILURE() << "no report from " << name.toStdString() << ": " << showcase->readAllStandardError().toStdString();
    return lines;
  }
  void closeShowcase() {
    if (!showcase) return;
    showcase->closeWriteChannel();
    if (!showcase->waitForFinished(3000)) {
      showcase->kill();
      showcase->waitForFinished();
    }
    showcase.reset();
  }
  static QStringList dump(const QString& title) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(QUILLORA_SOURCE_DIR "/tests/app/atspi_dump.py"), title});
    p.waitForFinished(kPatienceMs);
    QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.takeLast() != QLatin1String("end")) {
      ADD_FAILURE() << "no tree for " << title.toStdString() << ": " << p.readAllStandardError().toStdString();
    }
    return lines;
  }

  AtspiDesktop desktop{QStringLiteral("1280x900x24")};
  std::unique_ptr<QProcess> showcase;
};

TEST_F(AtspiWindows, EveryVisibleTextAndControlIsListedInReadingOrder) {
  const std::pair<const char*, const char*> windows[] = {
      {"menu", "Quillora Host"},
      {"welcome", "Welcome to Quillora Host"},
      {"pairing", "Pair a phone"},
      {"wizard-input", "Set up Quillora Host"},
      {"wizard-screen", "Set up Quillora Host"},
      {"wizard-summary", "Set up Quillora Host"},
      {"wizard-restart", "Set up Quillora Host"},
      {"about", "About Quillora Host"},
      {"activity", "Quillora — Activity"},
  };
  ASSERT_EQ(std::size(windows), size_t(WindowSet::names().size())) << "every window and page";
  for (const auto& [name, title] : windows) {
    SCOPED_TRACE(name);
    const QStringList scene = openShowcase(QString::fromLatin1(name));
    QStringList expected, problems;
    for (const QString& line : scene) {
      if (line.startsWith(QLatin1String("element\t"))) expected << line.mid(8);
      else problems << line;
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
    EXPECT_GE(expected.size(), 3);
    QStringList listed = dump(QString::fromUtf8(title));
    // The pairing code's countdown ticks between the two readings (a second or more on a loaded machine).
    const QRegularExpression clock(QStringLiteral("\\b\\d+:\\d\\d\\b"));
    expected.replaceInStrings(clock, QStringLiteral("m:ss"));
    listed.replaceInStrings(clock, QStringLiteral("m:ss"));
    EXPECT_EQ(listed, expected) << "AT-SPI:\n"
                                << listed.join('\n').toStdString() << "\nthe scene:\n"
                                << expected.join('\n').toStdString();
  }
}

// The phone leaves: the menu's status line says so, and AT-SPI announces the new name within a second.
TEST_F(AtspiWindows, AStatusLineThatChangesIsAnnounced) {
  const QStringList scene = openShowcase(QStringLiteral("menu"));
  ASSERT_TRUE(scene.contains("element\tlabel\tConnected: " + WindowSet::kPhone)) << scene.join('\n').toStdString();
  QProcess listener;
  listener.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QUILLORA_SOURCE_DIR "/tests/app/atspi_dump.py"),
                                                      QStringLiteral("--names"), QStringLiteral("10")});
  QElapsedTimer t;
  t.start();
  while (!listener.canReadLine() && t.elapsed() < kPatienceMs) listener.waitForReadyRead(100);
  ASSERT_EQ(listener.readLine().trimmed(), "listening") << listener.readAllStandardError().toStdString();

  // The bridge learns of a new listener a moment after it registers; a change before that is not sent. So
  // the phone leaves and comes back until a leave is heard, and that one is timed.
  QStringList events;
  qint64 after = -1;
  for (int attempt = 0; attempt < 5 && after < 0; ++attempt) {
    for (const char* command : {"leave\n", "back\n"}) {
      const bool leave = command[0] == 'l';
      showcase->write(command);
      showcase->waitForBytesWritten(1000);
      t.restart();
      bool heard = false;
      while (!heard && t.elapsed() < 1500) {
        listener.waitForReadyRead(20);
        while (listener.canReadLine()) {
          events << QString::fromUtf8(listener.readLine()).trimmed();
          heard = heard || events.last() == (leave ? QStringLiteral("label\tNo device connected")
                                                   : QStringLiteral("label\tConnected: ") + WindowSet::kPhone);
        }
      }
      if (heard && leave) {
        after = t.elapsed();
        break;
      }
    }
  }
  listener.kill();
  listener.waitForFinished();
  ASSERT_GE(after, 0) << events.join('\n').toStdString() << listener.readAllStandardError().toStdString();
  EXPECT_LT(after, 1000);
}

}  // namespace
