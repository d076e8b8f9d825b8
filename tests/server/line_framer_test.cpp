// The line framer both the live connection and probation read through: how a stream is cut into lines,
// what stays behind when the reader stops (the hand-off carries it), and the two limits on an unfinished line.
#include <gtest/gtest.h>

#include <QStringList>

#include "protocol/host_log.h"
#include "server/line_framer.h"
#include "support/host_log_text.h"
#include "support/temp_dir.h"

namespace {

TEST(LineFramer, CutsLinesAcrossReadsAndStopsWhereTheReaderStops) {
  struct Case {
    const char* name;
    std::vector<QByteArray> reads;
    const char* stopAfter;  // the reader stops after this line (nullptr: never)
    QList<QByteArray> lines;
    qsizetype left;  // bytes kept for the next drain
  };
  const Case cases[] = {
      {"one line", {"a\n"}, nullptr, {"a"}, 0},
      {"split over reads", {"ab", "c\nd"}, nullptr, {"abc"}, 1},
      {"empty lines are skipped", {"\n\na\n\n"}, nullptr, {"a"}, 0},
      {"no line feed yet", {"abc"}, nullptr, {}, 3},
      {"many in one read", {"a\nb\nc\n"}, nullptr, {"a", "b", "c"}, 0},
      // What follows the line the reader stopped at stays, whole, for whoever reads next.
      {"stop keeps the rest", {"conf\nsealed-1\nsealed-2\npart"}, "conf", {"conf"}, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer f;
    QList<QByteArray> got;
    for (const QByteArray& r : c.reads) {
      f.append(r);
      f.drain([&](QByteArrayView line) {
        got.append(line.toByteArray());
        return !(c.stopAfter && line == QByteArrayView(c.stopAfter));
      });
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(f.pending(), c.left);
  }

  // The rest, drained again, is the lines that followed.
  LineFramer f;
  f.append("conf\nsealed-1\nsealed-2\n");
  f.drain([](QByteArrayView) { return false; });
  QList<QByteArray> rest;
  f.drain([&](QByteArrayView line) {
    rest.append(line.toByteArray());
    return true;
  });
  EXPECT_EQ(rest, (QList<QByteArray>{"sealed-1", "sealed-2"}));
}

TEST(LineFramer, UnfinishedLinesAreBoundedBySessionState) {
  TempDir dir;
  HostLog::setPathForTesting(dir.file("host.log"));
  struct Case {
    const char* name;
    bool open;
    qsizetype size;
    bool within;
    const char* logLine;
  };
  const Case cases[] = {
      {"64 KiB before the session", false, LineFramer::kMaxPreSessionLine, true, nullptr},
      {"past 64 KiB before the session", false, LineFramer::kMaxPreSessionLine + 1, false,
       "receive: a line passed 64 KiB before the session opened — closing the connection"},
      {"past 64 KiB in the session", true, LineFramer::kMaxPreSessionLine + 1, true, nullptr},
      {"4 MiB in the session", true, LineFramer::kMaxSessionLine, true, nullptr},
      {"past 4 MiB in the session", true, LineFramer::kMaxSessionLine + 1, false,
       "receive: a line passed 4 MiB without a newline — closing the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(dir.file("host.log"));
    LineFramer f;
    f.append(QByteArray(c.size, 'x'));
    EXPECT_EQ(f.withinLimit(c.open), c.within);
    EXPECT_EQ(f.pending(), c.within ? c.size : 0) << "what passed the limit is dropped";
    if (c.logLine) {
      EXPECT_TRUE(hostLogText(dir.file("host.log")).contains(QString::fromUtf8(c.logLine)));
    }
  }
}

}  // namespace
