// The caret sources in their order, the log of source changes and answering for a hung application, against
// a scripted accessibility element.
#include "capture/caret_locator.h"

#include <gtest/gtest.h>

#include <QFile>

#include "capture_fakes.h"
#include "protocol/host_log.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

using namespace std::chrono_literals;

namespace {

// Ties a scripted caret source to a real locator and sends the host log to a temporary file, so a
// test can read both the answer and the lines logged for it.
struct LocatorRig {
  LocatorRig() { HostLog::setPathForTesting(dir.file("host.log")); }
  ~LocatorRig() {
    // Flushed while the log still points into the temporary directory; members are destroyed only
    // after this body, so the directory still exists here.
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  QString log() { return hostLogText(dir.file("host.log")); }
  // The second display of a row, right of a 1440 x 900 main display.
  std::optional<QPointF> ask() { return locator.caretLocal(QRectF(1440, 0, 1920, 1080), 900); }

  // Declaration order matters: the directory outlives the rest, and the source exists before the
  // locator that is built on it.
  TempDir dir;
  FakeCaretSource caret;
  capture::CaretLocator locator{caret};
};

}  // namespace

TEST(CaretLocator, SourcesInOrder) {
  // A plain aggregate so the table can use braces; the fake's element has virtual functions and
  // cannot be initialised that way.
  struct E {
    std::optional<platform::TextRange> range;
    std::vector<std::pair<std::pair<int, int>, QRectF>> bounds;
    std::optional<QRectF> marker;
  };
  struct Case {
    const char* name;
    bool focused;
    E element;
    const char* source;
    std::optional<QPointF> local;
  };
  auto range = [](int loc) { return std::optional<platform::TextRange>(platform::TextRange{loc, 0}); };
  // The x taken depends on the source, less the display's 1440: left edge for char-at (1500 gives
  // 60), right edge for char-before (1490 + 10) and text-marker (1500 + 30), middle for
  // range-collapsed (1501 gives 61). The y is the box's middle.
  const std::vector<Case> cases = {
      {"no focus", false, {}, "none", std::nullopt},
      {"char at the insertion point",
       true,
       {range(4), {{{4, 1}, QRectF(1500, 100, 8, 20)}, {{3, 1}, QRectF(1490, 100, 10, 20)}}, {}},
       "char-at",
       QPointF(60, 110)},
      {"end of the text", true, {range(4), {{{3, 1}, QRectF(1490, 100, 10, 20)}}, {}}, "char-before", QPointF(60, 110)},
      {"zero-height box does not count",
       true,
       {range(4), {{{4, 1}, QRectF(1500, 100, 8, 0)}, {{4, 0}, QRectF(1500, 100, 2, 20)}}, {}},
       "range-collapsed",
       QPointF(61, 110)},
      {"empty field: no char before offset 0",
       true,
       {range(0), {{{0, 0}, QRectF(1450, 50, 2, 20)}}, {}},
       "range-collapsed",
       QPointF(11, 60)},
      {"text marker, y upwards", true, {std::nullopt, {}, QRectF(1500, 800, 30, 20)}, "text-marker", QPointF(90, 90)},
      {"text marker 31 wide",
       true,
       {std::nullopt, {}, QRectF(1500, 800, 31, 20)},
       "none (cursor fallback)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the log count below sees one query only and no caret is
    // remembered from the case before.
    LocatorRig r;
    r.caret.focused = c.focused;
    r.caret.element.range = c.element.range;
    r.caret.element.bounds = c.element.bounds;
    r.caret.element.marker = c.element.marker;
    const auto p = r.ask();
    EXPECT_EQ(r.locator.lastCaretSource(), QString::fromLatin1(c.source));
    ASSERT_EQ(p.has_value(), c.local.has_value());
    if (p) {
      EXPECT_NEAR(p->x(), c.local->x(), 1e-9);
      EXPECT_NEAR(p->y(), c.local->y(), 1e-9);
    }
    EXPECT_EQ(r.log().count(QStringLiteral("tv caret source: ") + c.source), 1);
  }
}

TEST(CaretLocator, EachChangeOfSourceIsLoggedOnce) {
  LocatorRig r;
  r.ask();
  r.ask();
  r.caret.focused = true;
  r.caret.element.range = platform::TextRange{2, 0};
  r.caret.element.bounds = {{{2, 1}, QRectF(1500, 100, 8, 20)}};
  r.ask();
  r.caret.element.bounds = {{{2, 1}, QRectF(1700, 300, 8, 20)}};  // another field, same source
  r.ask();
  // One line for "none" on the first query and one for char-at; the repeats add nothing.
  EXPECT_EQ(r.log().count(QStringLiteral("tv caret source: ")), 2);
}

TEST(CaretLocator, AHungApplicationIsAnsweredForWithoutWaiting) {
  LocatorRig r;
  r.caret.focused = true;
  r.caret.element.range = platform::TextRange{2, 0};
  r.caret.element.bounds = {{{2, 1}, QRectF(1500, 100, 8, 20)}};
  // Gives the locator a caret at x 60 to fall back on once the application hangs.
  ASSERT_TRUE(r.ask());
  EXPECT_EQ(r.caret.lastLimit, capture::CaretLocator::kQueryLimit);

  // A time-out, then calls the application let run into their time-out: the last caret, logged once,
  // and the capture queue no longer waits.
  r.caret.hang = true;
  for (int i = 0; i < 3; ++i) {
    const auto p = r.ask();
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x(), 60, 1e-9);
  }
  EXPECT_EQ(r.caret.lastLimit, 0ms);
  r.caret.hang = false;
  r.caret.element.noReply = true;
  ASSERT_TRUE(r.ask());
  EXPECT_NEAR(r.ask()->x(), 60, 1e-9);
  EXPECT_EQ(r.caret.lastLimit, 0ms);
  EXPECT_EQ(r.log().count(QStringLiteral("not answering")), 1);

  // Answering again: its caret counts and the next query is waited for again.
  r.caret.element.noReply = false;
  // Moved to 1800 - 1440 = 360, so a fresh answer can be told from the remembered 60.
  r.caret.element.bounds = {{{2, 1}, QRectF(1800, 100, 8, 20)}};
  EXPECT_NEAR(r.ask()->x(), 360, 1e-9);
  r.ask();
  EXPECT_EQ(r.caret.lastLimit, capture::CaretLocator::kQueryLimit);
  // Neither the hang nor the recovery counts as a change of source.
  EXPECT_EQ(r.log().count(QStringLiteral("tv caret source: ")), 1);
}
