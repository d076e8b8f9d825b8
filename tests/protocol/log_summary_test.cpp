#include "protocol/log_summary.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include "base/scheduler.h"

namespace {

class LogSummaryTest : public ::testing::Test {
 protected:
  base::ScopedManualClock clock;
  QStringList lines;
  LogSummary summary{[this](const QString& l) { lines.append(l); }};

  void burst(const QString& kind, int n, const QString& message = {}) {
    for (int i = 0; i < n; ++i) summary.write(kind, message.isEmpty() ? kind : message);
  }
};

TEST_F(LogSummaryTest, AFloodIsWrittenAsItsFirstLinesThenOneCountAMinute) {
  const QString accept = QStringLiteral("accept connection");
  burst(accept, 1000);
  EXPECT_EQ(lines, QStringList(LogSummary::kFirst, accept));

  clock.clock.advanceSeconds(59.9);
  EXPECT_EQ(lines.size(), LogSummary::kFirst) << "the count comes at the end of the minute";
  clock.clock.advanceSeconds(0.1);
  ASSERT_EQ(lines.size(), LogSummary::kFirst + 1);
  EXPECT_EQ(lines.last(), QStringLiteral("accept connection (995 more like this in the last minute)"));

  // The flood goes on: from now on only the minute's count.
  burst(accept, 30);
  clock.clock.advanceSeconds(60);
  ASSERT_EQ(lines.size(), LogSummary::kFirst + 2);
  EXPECT_EQ(lines.last(), LogSummary::summaryLine(accept, 30));

  // A quiet minute writes nothing, and the next burst is written in full again, up to the first few.
  clock.clock.advanceSeconds(60);
  EXPECT_EQ(lines.size(), LogSummary::kFirst + 2);
  burst(accept, LogSummary::kFirst + 1);
  EXPECT_EQ(lines.size(), 2 * LogSummary::kFirst + 2);
  EXPECT_EQ(lines.last(), accept);
}

// Keyed by kind: many peers (here, many names a stranger chose) share one budget; another kind has its own.
TEST_F(LogSummaryTest, KindsAreCountedApartWhateverTheirMessagesSay) {
  const QString hello = QStringLiteral("connected: …");
  for (int i = 0; i < 50; ++i) summary.write(hello, QStringLiteral("connected: phone-%1").arg(i));
  burst(QStringLiteral("QL1: dropped a message from an unauthenticated connection"), 2);
  ASSERT_EQ(lines.size(), LogSummary::kFirst + 2);
  EXPECT_EQ(lines.first(), QStringLiteral("connected: phone-0"));
  EXPECT_EQ(lines.last(), QStringLiteral("QL1: dropped a message from an unauthenticated connection"));
  clock.clock.advanceSeconds(60);
  ASSERT_EQ(lines.size(), LogSummary::kFirst + 3);
  EXPECT_EQ(lines.last(), QStringLiteral("connected: … (45 more like this in the last minute)"));
}

// Nothing is held back without being counted: at shutdown the counts still due are written, and over any
// run every line is either written or in a count.
TEST_F(LogSummaryTest, EveryLineIsWrittenOrCounted) {
  const QStringList kinds = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
  qint64 sent = 0;
  for (int step = 0; step < 400; ++step) {
    const int n = (step * 7) % 13;
    burst(kinds[step % 3], n);
    sent += n;
    clock.clock.advanceSeconds(step % 50 == 0 ? 130 : 1.7);
  }
  summary.flush();
  const int before = int(lines.size());
  summary.flush();
  EXPECT_EQ(lines.size(), before) << "a count is written once";

  static const QRegularExpression count(QStringLiteral("^[abc] \\((\\d+) more like this in the last minute\\)$"));
  qint64 accounted = 0;
  for (const QString& l : lines) {
    const auto m = count.match(l);
    accounted += m.hasMatch() ? m.captured(1).toLongLong() : 1;
  }
  EXPECT_EQ(accounted, sent);
  EXPECT_LT(lines.size(), sent / 4) << "the flood was not summarised";
}

TEST_F(LogSummaryTest, TheCountsStillDueAreWrittenWhenItGoes) {
  QStringList out;
  {
    LogSummary s([&out](const QString& l) { out.append(l); });
    for (int i = 0; i < LogSummary::kFirst + 3; ++i) s.write(QStringLiteral("x"));
    for (int i = 0; i < LogSummary::kFirst; ++i) s.write(QStringLiteral("y"));  // none held back
  }
  ASSERT_EQ(out.size(), 2 * LogSummary::kFirst + 1);
  EXPECT_EQ(out.last(), QStringLiteral("x (3 more like this in the last minute)"));
  clock.clock.advanceSeconds(120);  // its timers went with it
  EXPECT_EQ(out.size(), 2 * LogSummary::kFirst + 1);
}

}  // namespace
