// The lens, its controls and the watchdogs, on the manual clock with a fake grabber, displays and caret.
#include "capture/capture_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cmath>

#include "capture_fakes.h"
#include "protocol/host_log.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

using capture::CaptureController;
using capture::TVFollow;
using capture::TVLens;

namespace {

constexpr base::Duration kTick = base::seconds(1.0 / 30.0);

struct Rig {
  Rig() {
    HostLog::setPathForTesting(dir.file("host.log"));
    mc.clock.advanceSeconds(100);  // watchdog spacing counts from time 0
    capture::CaptureDeps d;
    d.warpPointer = [this](QPointF p) {
      warps.push_back(p);
      displays.movePointer(p);
      return true;
    };
    d.onMainQueue = true;
    c = std::make_unique<CaptureController>(*desktop, d);
    c->setOnState([this](const TVLens& l, std::optional<QPointF> p) {
      states.push_back(l);
      pointers.push_back(p);
    });
    c->setOnStartFailed([this] { ++startFailures; });
  }
  ~Rig() {
    c.reset();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  void run() { mc.clock.runPending(); }
  void start(int64_t w, int64_t h, double zoom, TVFollow f) {
    c->start(w, h, zoom, f, [this](const capture::EncodedFrame& e) { frames.push_back(e.jpeg); });
    run();
    if (grabber.live) {  // a live stream sends its first frame at once
      grabber.live->emitFrame();
      run();
    }
    // To the middle of the first tick interval: the first tick (0.2 s after the start) has run, and each
    // ticks(n) below runs exactly n more.
    mc.clock.advance(base::seconds(0.2) + kTick / 2);
  }
  void ticks(int n) { mc.clock.advance(kTick * n); }
  // As a live stream does: a frame on every tick.
  void ticksWithFrames(int n) {
    for (int i = 0; i < n; ++i) {
      ticks(1);
      if (grabber.live) grabber.live->emitFrame();
      run();
    }
  }
  QRectF region() const { return grabber.live ? grabber.live->config.sourceRect : QRectF(); }
  QString log() { return hostLogText(dir.file("host.log")); }

  TempDir dir;
  base::ScopedManualClock mc;
  FakeDisplays displays;
  FakeGrabber grabber;
  FakeCaretSource caret;
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.grabber = fakes::borrow(grabber);
    b.displays = fakes::borrow(displays);
    b.caret = fakes::borrow(caret);
  });
  std::vector<QPointF> warps;
  std::vector<TVLens> states;
  std::vector<std::optional<QPointF>> pointers;
  std::vector<QByteArray> frames;
  int startFailures = 0;
  std::unique_ptr<CaptureController> c;
};

void expectRect(const QRectF& got, const QRectF& want) {
  EXPECT_NEAR(got.x(), want.x(), 1e-6);
  EXPECT_NEAR(got.y(), want.y(), 1e-6);
  EXPECT_NEAR(got.width(), want.width(), 1e-6);
  EXPECT_NEAR(got.height(), want.height(), 1e-6);
}

}  // namespace

// The sizes and regions of every request are the geometry's (lens_geometry_test); these reach the stream.
TEST(CaptureLens, StartConfiguresTheStreamWithTheLens) {
  struct Case {
    int64_t w, h;
    double zoom;
    TVFollow follow;
    QSize out;
    QRectF region;
  };
  // Display 1440 x 900, pointer at (700, 450).
  const Case cases[] = {
      {100, 90, 2.0, TVFollow::Cursor, {120, 120}, {610, 360, 180, 180}},            // lifted to 120 x 120
      {360, 480, 0.0, TVFollow::Cursor, {360, 480}, {520, 210, 360, 480}},           // native detent: one pixel each
      {1'000'000, 1LL << 40, 2.0, TVFollow::Full, {4096, 4096}, {0, 0, 1440, 900}},  // capped before sizing
  };
  for (const auto& k : cases) {
    Rig r;
    r.start(k.w, k.h, k.zoom, k.follow);
    ASSERT_TRUE(r.grabber.live);
    EXPECT_EQ(QSize(r.grabber.live->config.width, r.grabber.live->config.height), k.out) << k.w << "x" << k.h;
    EXPECT_EQ(r.grabber.live->config.display, QRect(0, 0, 1440, 900));
    expectRect(r.region(), k.region);
  }
}

TEST(CaptureLens, CaretPlacesTheRegionAndClampsAtTheEdge) {
  Rig r;
  r.caret.focused = true;
  r.caret.element.range = platform::TextRange{3, 0};
  r.caret.element.bounds = {{{3, 1}, QRectF(10, 300, 8, 20)}};
  r.start(360, 480, 2.0, TVFollow::Auto);
  expectRect(r.region(), {0, 190, 180, 240});  // 10 - 0.7 * 180 < 0: starts at 0
  r.caret.element.bounds = {{{3, 1}, QRectF(800, 300, 8, 20)}};
  r.ticks(1);
  expectRect(r.region(), {800 - 0.7 * 180, 190, 180, 240});
  ASSERT_FALSE(r.states.empty());
  EXPECT_EQ(r.states.back().follow, TVFollow::Auto);
  EXPECT_EQ(r.states.back().resolved, TVFollow::Caret);
  r.caret.focused = false;
  r.ticks(1);
  EXPECT_EQ(r.states.back().resolved, TVFollow::Cursor);
  expectRect(r.region(), {610, 330, 180, 240});
}

TEST(CaptureLens, SequenceRingAndPointerPosition) {
  Rig r;
  r.start(360, 480, 2.0, TVFollow::Cursor);
  EXPECT_TRUE(r.states.empty());  // the first tick saw no change
  r.ticks(2);                     // every third still tick publishes
  ASSERT_EQ(r.states.size(), 1u);
  const int64_t still = r.states.back().seq;
  r.ticks(3);
  EXPECT_EQ(r.states.back().seq, still);
  ASSERT_TRUE(r.pointers.back());
  EXPECT_NEAR(r.pointers.back()->x(), 0.5, 1e-9);

  r.c->setFollow(TVFollow::Cursor);
  r.run();
  EXPECT_EQ(r.states.back().seq, still + 1);
  r.c->setZoom(2.0);
  r.run();
  r.c->setPan(0, 0);
  r.run();
  EXPECT_EQ(r.states.back().seq, still + 3);
  for (int i = 0; i < 10; ++i) {
    r.c->setZoom(1.0 + i * 0.1);
    r.run();
  }
  const TVLens current = r.c->lens(0);
  EXPECT_EQ(current.seq, r.states.back().seq);
  EXPECT_EQ(r.c->lens(still).seq, current.seq);  // fell out of the ring of 8
  const TVLens older = r.c->lens(current.seq - 7);
  EXPECT_EQ(older.seq, current.seq - 7);
  EXPECT_NEAR(older.zoom, 360.0 / (360.0 / 1.2), 1e-9);
  EXPECT_EQ(r.c->lens(current.seq - 8).seq, current.seq);
}

TEST(CaptureLens, PointAtWithoutALensDoesNothing) {
  Rig empty;
  EXPECT_FALSE(empty.c->pointAt(0.5, 0.5, 0));
  EXPECT_TRUE(empty.warps.empty());
}

TEST(CaptureLens, PointAtMapsIntoTheLensOfThatFrameAndFreezesIt) {
  Rig r;
  r.displays.set({{1, QRect(0, 0, 1440, 900), true, "main"}, {2, QRect(1440, 0, 1920, 1080), false, "right"}});
  r.displays.movePointer(QPointF(2000, 500));
  r.start(360, 480, 2.0, TVFollow::Cursor);
  r.c->setFollow(TVFollow::Cursor);  // publishes the first lens
  r.run();
  const TVLens shown = r.c->lens(0);
  expectRect(shown.region, {470, 380, 180, 240});
  // The pointer moves on, the lens with it; pointing at the earlier frame still lands where it showed.
  r.displays.movePointer(QPointF(2600, 300));
  r.ticks(1);
  ASSERT_NE(r.c->lens(0).seq, shown.seq);
  EXPECT_TRUE(r.c->pointAt(-1, 2, shown.seq));
  ASSERT_EQ(r.warps.size(), 1u);
  EXPECT_EQ(r.warps.back(), QPointF(1440 + 470, 380 + 240));  // left edge, bottom, on the right display
  r.run();
  EXPECT_TRUE(r.c->isManualFollow());
  // Frozen: the region stays where it was although the pointer now sits at its bottom-left corner.
  const QRectF frozen = r.region();
  r.ticks(5);
  expectRect(r.region(), frozen);
  // A pointer move lets go from the middle of what the phone shows: the pointer is there at once, before the
  // move that the dispatcher posts next.
  r.c->exitManualToCursor();
  ASSERT_EQ(r.warps.size(), 2u);
  EXPECT_EQ(r.warps.back(), QPointF(1440, 0) + frozen.center());
  // The next move comes before the capture queue has caught up: it goes on from where the first one left the
  // pointer, not from the middle again.
  EXPECT_FALSE(r.c->isManualFollow());
  r.c->exitManualToCursor();
  EXPECT_EQ(r.warps.size(), 2u);
  r.run();
  EXPECT_FALSE(r.c->isManualFollow());
  r.c->exitManualToCursor();  // not manual: nothing
  r.run();
  EXPECT_EQ(r.warps.size(), 2u);
}

TEST(CaptureLens, PanSwitchesToManualAndStaysOnTheDisplay) {
  Rig r;
  r.start(360, 480, 2.0, TVFollow::Cursor);
  r.c->setPan(0.1, 0);
  r.run();
  EXPECT_TRUE(r.c->isManualFollow());
  EXPECT_EQ(r.states.back().follow, TVFollow::Manual);
  r.ticks(1);
  expectRect(r.region(), {610 + 144, 330, 180, 240});
  r.c->setPan(5, -5);  // far outside: the centre stops at the display's corner
  r.ticks(2);
  expectRect(r.region(), {1440 - 180, 0, 180, 240});
  r.c->setPan(std::nan(""), INFINITY);  // not finite: no move
  r.ticks(2);
  expectRect(r.region(), {1440 - 180, 0, 180, 240});
}

TEST(CaptureWatchdogs, DisplayChangeNeedsTwelveTicksOnAnotherDisplay) {
  // The tick that first sees the pointer there, and those within the watchdog's time after it.
  const int ticksToMove = int(std::ceil(capture::StreamWatchdog::kOffDisplayRestartAfter / base::toSeconds(kTick))) + 1;
  ASSERT_EQ(ticksToMove, 12);
  Rig r;
  r.displays.set({{1, QRect(0, 0, 1440, 900), true, "main"}, {2, QRect(1440, 0, 1920, 1080), false, "right"}});
  r.start(360, 480, 2.0, TVFollow::Cursor);
  ASSERT_EQ(r.grabber.starts, 1);
  r.displays.movePointer(QPointF(2000, 500));
  r.ticksWithFrames(ticksToMove - 1);
  r.displays.movePointer(QPointF(700, 450));
  r.ticksWithFrames(3);
  EXPECT_EQ(r.grabber.starts, 1);
  r.displays.movePointer(QPointF(2000, 500));
  r.ticksWithFrames(ticksToMove - 1);
  EXPECT_EQ(r.grabber.starts, 1);
  r.ticksWithFrames(1);
  EXPECT_EQ(r.grabber.starts, 2);
  ASSERT_TRUE(r.grabber.live);
  EXPECT_EQ(r.grabber.live->config.display, QRect(1440, 0, 1920, 1080));

  // Outside every monitor (possible on X11) is not another display: no restart, however long.
  r.displays.movePointer(QPointF(1000, 1050));
  r.ticksWithFrames(60);
  EXPECT_EQ(r.grabber.starts, 2);

  // Full follow never moves capture.
  r.c->setFollow(TVFollow::Full);
  r.displays.movePointer(QPointF(200, 200));
  r.ticksWithFrames(60);
  EXPECT_EQ(r.grabber.starts, 2);
}

TEST(CaptureWatchdogs, NoFramesRestartsOnlyWhileTheLensMoves) {
  Rig r;
  r.start(360, 480, 2.0, TVFollow::Cursor);
  // Standing still without frames: no restart.
  r.ticks(150);
  EXPECT_EQ(r.grabber.starts, 1);
  // A moving lens and no frames after the last one: a restart a little after 2 s, then none sooner than
  // 5 s after it.
  r.grabber.live->emitFrame();
  r.run();
  const double t0 = base::toSeconds(r.mc.clock.now());
  double firstAt = 0, secondAt = 0;
  for (int i = 0; i < 400 && r.grabber.starts < 3; ++i) {
    r.displays.movePointer(QPointF(400 + (i % 2) * 300, 450));
    r.ticks(1);
    const double t = base::toSeconds(r.mc.clock.now());
    if (r.grabber.starts == 2 && !firstAt) firstAt = t;
    if (r.grabber.starts == 3 && !secondAt) secondAt = t;
  }
  ASSERT_GT(firstAt, 0);
  ASSERT_GT(secondAt, 0);
  EXPECT_GT(firstAt - t0, 2.0);
  EXPECT_LT(firstAt - t0, 2.3);
  EXPECT_GT(secondAt - firstAt, 5.0);
  EXPECT_LT(secondAt - firstAt, 5.5);
  EXPECT_TRUE(r.log().contains("tv: no frames for 2s while the lens was moving — restarting capture"));

  // Frames arriving keep a moving lens alive.
  const int before = r.grabber.starts;
  for (int i = 0; i < 300; ++i) {
    r.displays.movePointer(QPointF(400 + (i % 2) * 300, 450));
    r.ticks(1);
    r.grabber.live->emitFrame();
    r.run();
  }
  EXPECT_EQ(r.grabber.starts, before);
  EXPECT_GE(r.frames.size(), 300u);
}

TEST(CaptureWatchdogs, AFreshCaptureHasTwoSecondsForItsFirstFrame) {
  Rig r;
  // No first frame yet (a compositor sends it when it draws), and the lens moves from the start.
  r.c->start(360, 480, 2.0, TVFollow::Cursor, [&](const capture::EncodedFrame& e) { r.frames.push_back(e.jpeg); });
  r.run();
  const double t0 = base::toSeconds(r.mc.clock.now());
  double restartAt = 0;
  for (int i = 0; i < 90 && !restartAt; ++i) {
    r.displays.movePointer(QPointF(400 + (i % 2) * 300, 450));
    r.ticks(1);
    if (r.grabber.starts == 2) restartAt = base::toSeconds(r.mc.clock.now());
  }
  ASSERT_GT(restartAt, 0);
  EXPECT_GT(restartAt - t0, 2.0);
  EXPECT_LT(restartAt - t0, 2.3);
}

TEST(CaptureWatchdogs, StopReportRestartsWithSpacing) {
  Rig r;
  r.start(360, 480, 0, TVFollow::Cursor);
  r.grabber.live->handlers.onStopped(QStringLiteral("screen changed"));
  r.run();
  EXPECT_EQ(r.grabber.starts, 2);
  // The restart keeps the native detent and the handler.
  r.grabber.live->emitFrame();
  r.run();
  EXPECT_EQ(r.frames.size(), 2u);
  EXPECT_NEAR(r.grabber.live->config.sourceRect.width(), 360, 1e-9);

  // A second stop 1 s later waits for the 5 s spacing instead of restarting at once, or never.
  r.ticks(30);
  r.grabber.live->handlers.onStopped(QStringLiteral("screen changed again"));
  r.run();
  EXPECT_EQ(r.grabber.starts, 2);
  r.ticks(30 * 3);
  EXPECT_EQ(r.grabber.starts, 2);
  r.ticks(30 * 2);
  EXPECT_EQ(r.grabber.starts, 3);
  EXPECT_TRUE(r.log().contains("tv: capture stopped by the system — restarting"));

  // A report of a stream that was replaced changes nothing.
  auto stale = r.grabber.live->handlers.onStopped;
  r.c->stop();
  r.run();
  stale(QStringLiteral("late"));
  r.ticks(300);
  EXPECT_EQ(r.grabber.starts, 3);
}

TEST(CaptureController, StartFailureAndStop) {
  Rig r;
  r.grabber.failStarts = true;
  r.start(360, 480, 2.0, TVFollow::Auto);
  EXPECT_EQ(r.startFailures, 1);
  r.displays.set({});
  r.grabber.failStarts = false;
  r.start(360, 480, 2.0, TVFollow::Auto);
  EXPECT_EQ(r.startFailures, 2);
  EXPECT_EQ(r.grabber.starts, 1);

  r.displays.set({{1, QRect(0, 0, 1440, 900), true, "main"}});
  r.start(360, 480, 2.0, TVFollow::Cursor);
  ASSERT_TRUE(r.grabber.live);
  r.frames.clear();
  r.c->stop();
  r.grabber.live->emitFrame();  // arrives after the stop was queued: dropped with its stream
  r.run();
  EXPECT_FALSE(r.grabber.live);
  EXPECT_TRUE(r.frames.empty());
}

TEST(CaptureLens, LensCountsPointsAndTheDetentPixelsOnScaledDisplays) {
  // The display's scales reach the lens, at a start, a zoom and a restart (the units are the geometry's
  // own test). A 2560x1440 monitor at 2 as GNOME's physical layout shows it (global units are pixels), and at
  // 1.4953 in its logical layout (global units are points).
  constexpr double kFrac = 2560.0 / 1712.0;
  struct Case {
    const char* name;
    QRect frame;
    double backingScale, unitsPerPoint;
    double zoom2Width, detentWidth;  // region widths in global units
  };
  const Case cases[] = {
      {"physical 2", {0, 0, 2560, 1440}, 2, 2, 360, 360},
      {"logical 1.4953", {0, 0, 1712, 963}, kFrac, 1, 180, 360 / kFrac},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    platform::Display d{1, k.frame, true, "main"};
    d.backingScale = k.backingScale;
    d.unitsPerPoint = k.unitsPerPoint;
    r.displays.set({d});
    r.displays.movePointer(QPointF(k.frame.center()));
    r.start(360, 480, 2.0, TVFollow::Cursor);
    ASSERT_TRUE(r.grabber.live);
    EXPECT_NEAR(r.region().width(), k.zoom2Width, 1e-9);
    r.ticksWithFrames(3);  // a lens standing still is published every third tick
    ASSERT_FALSE(r.states.empty());
    EXPECT_NEAR(r.states.back().zoom, 2.0, 1e-9);  // 180 points whatever the scale
    EXPECT_NEAR(r.states.back().mag, 2.0 / k.backingScale, 1e-9);

    r.c->setZoom(0);
    r.run();
    EXPECT_NEAR(r.region().width(), k.detentWidth, 1e-9);
    EXPECT_TRUE(r.states.back().nat);
    EXPECT_NEAR(r.states.back().mag, 1.0, 1e-9);  // one captured pixel per output pixel
    EXPECT_NEAR(r.states.back().zoom, k.backingScale, 1e-9);

    // A restart in the detent computes it again for the display it lands on.
    r.c->start(360, 480, 0, TVFollow::Cursor, [](const capture::EncodedFrame&) {});
    r.run();
    EXPECT_NEAR(r.region().width(), k.detentWidth, 1e-9);
  }
}

TEST(CaptureWatchdogs, APointerOnAnUnsharedMonitorShowsTheFirstSharedOneWithoutRestarting) {
  Rig r;
  r.displays.set({{1, QRect(0, 0, 1920, 1080), true, "main"},
                  {2, QRect(1920, 0, 1280, 720), false, "right"},
                  {3, QRect(3200, 0, 1280, 720), false, "far"}});
  r.grabber.shared = {QRect(1920, 0, 1280, 720), QRect(3200, 0, 1280, 720)};
  r.displays.movePointer(QPointF(500, 500));
  r.start(360, 480, 2.0, TVFollow::Cursor);
  ASSERT_TRUE(r.grabber.live);
  EXPECT_EQ(r.grabber.live->config.display, QRect(1920, 0, 1280, 720));
  // The pointer stays off every shared display: no restart, however long.
  r.ticksWithFrames(60);
  EXPECT_EQ(r.grabber.starts, 1);
  EXPECT_EQ(r.log().count(QStringLiteral("does not share — showing right")), 1);

  // Onto the other shared monitor: capture follows it as on X11.
  r.displays.movePointer(QPointF(3500, 300));
  r.ticksWithFrames(12);
  EXPECT_EQ(r.grabber.starts, 2);
  EXPECT_EQ(r.grabber.live->config.display, QRect(3200, 0, 1280, 720));
  // And back onto the unshared one: it stays. Said once for the subscription, not for each visit.
  r.displays.movePointer(QPointF(100, 100));
  r.ticksWithFrames(60);
  EXPECT_EQ(r.grabber.starts, 2);
  EXPECT_EQ(r.log().count(QStringLiteral("does not share")), 1);
}
