// The overlay's controller on the manual clock, with displays and pointer faked and the panel a real
// window on the offscreen platform.
#include "desktop/overlay_controller.h"

#include <gtest/gtest.h>

#include <limits>

#include "desktop/overlay_panel.h"
#include "desktop/overlay_view.h"
#include "overlay_test_support.h"

using desktop::OverlayController;
using overlay_test::at;

namespace {

// Drives the controller through its public calls and checks what reaches the panel, the view and
// the pointer mover. Each test gets a new controller over two faked displays and advances the
// manual clock itself, so a fade or glide can be stopped partway and measured. Drawn state is read
// back from the view or its rendered image, while pointer moves collect in a vector. Tests that
// read the panel or view first call setMode or setTimer, which show it. The constant here is one
// step of the glide loop.
constexpr double kTick = 1.0 / 120.0;

class OverlayControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(overlay_test::guiApp(), nullptr);
    // B starts where A ends, at x 1920, and is shorter, so both a point and a frame tell which
    // display was picked. The pointer starts on A, hence the 1920 x 1080 behind most expected
    // numbers.
    displays.list = {{1, QRect(0, 0, 1920, 1080), true, "A"}, {2, QRect(1920, 0, 1280, 1024), false, "B"}};
    displays.pointerAt = QPointF(100, 100);
    overlay = std::make_unique<OverlayController>(*desktop);
    overlay->setPointerMoverForTesting([this](QPoint p) { moves.push_back(p); });
  }
  // The mover writes to moves, which is declared after overlay and so would be destroyed before
  // it. Ending the controller here means it never outlives that vector.
  void TearDown() override { overlay.reset(); }

  QImage rendered() const { return overlay->view()->render().convertToFormat(QImage::Format_ARGB32); }

  base::ScopedManualClock manual;
  overlay_test::FakeDisplays displays;
  // Members are initialised in the order they are declared, and this initialiser borrows displays,
  // so displays must stay above it.
  std::unique_ptr<platform::Desktop> desktop =
      fakes::desktop([&](fakes::Backends& b) { b.displays = fakes::borrow(displays); });
  std::unique_ptr<OverlayController> overlay;
  std::vector<QPoint> moves;
};

TEST_F(OverlayControllerTest, ColourIsExactlySixHexDigits) {
  struct Case {
    std::optional<QString> col;
    QColor expected;
  };
  const QColor blue = QColor(61, 91, 255);
  // Upper and lower case digits both count. The signs, the 0x prefix and the leading space are
  // there because number parsers in the manner of strtol accept them, so six characters that
  // merely parse are not enough.
  const Case cases[] = {{"ff0000", Qt::red},
                        {"00FF00", QColor(0, 255, 0)},
                        {"1a2B3c", QColor(0x1a, 0x2b, 0x3c)},
                        {std::nullopt, blue},
                        {"#ff0000", blue},
                        {"f00", blue},
                        {"zzzzzz", blue},
                        {"-00001", blue},
                        {"+fffff", blue},
                        {"0x12ab", blue},
                        {" ff000", blue},
                        {"ff00000", blue},
                        {"", blue}};
  for (const Case& k : cases) {
    QColor c = OverlayController::colorFromHex(k.col);
    EXPECT_EQ(c, k.expected) << (k.col ? k.col->toStdString() : "(none)");
    EXPECT_EQ(c.alpha(), 255);
  }
}

TEST_F(OverlayControllerTest, ModeShowsThePanelOnTheDisplayUnderThePointer) {
  // x 2000 is past A's right edge at 1920, so B must be chosen.
  displays.pointerAt = QPointF(2000, 500);
  overlay->setMode("spotlight", 0.12, 68, std::nullopt);
  ASSERT_NE(overlay->panel(), nullptr);
  EXPECT_EQ(overlay->panel()->frame(), QRect(1920, 0, 1280, 1024));
  EXPECT_EQ(overlay->view()->size(), QSizeF(1280, 1024));
  EXPECT_TRUE(overlay->visible());
  EXPECT_TRUE(overlay->panel()->onScreen());
  EXPECT_EQ(overlay->panel()->alpha(), 0.0);
  // The bounds are loose on purpose: they show a fade under way without fixing its curve. By 0.175
  // s in total it must be complete.
  manual.clock.advanceSeconds(0.075);
  EXPECT_GT(overlay->panel()->alpha(), 0.2);
  EXPECT_LT(overlay->panel()->alpha(), 0.8);
  manual.clock.advanceSeconds(0.1);
  EXPECT_EQ(overlay->panel()->alpha(), 1.0);
  EXPECT_FALSE(overlay->panel()->fading());

  // A second mode while shown starts no second fade. Moving the pointer does not move the panel until then.
  displays.pointerAt = QPointF(10, 10);
  overlay->setTarget({0.5, 0.5}, false);
  EXPECT_EQ(overlay->panel()->frame(), QRect(1920, 0, 1280, 1024));
  // setMode looks up the pointer's display again, which setTarget did not, so the panel moves to A
  // here while staying opaque.
  overlay->setMode("pointer", 0.12, 68, std::nullopt);
  EXPECT_FALSE(overlay->panel()->fading());
  EXPECT_EQ(overlay->panel()->alpha(), 1.0);
  EXPECT_EQ(overlay->panel()->frame(), QRect(0, 0, 1920, 1080));
}

TEST_F(OverlayControllerTest, SizeAndDimAreClamped) {
  struct Case {
    double rf;
    int64_t dim;
    double radius;
    int cornerAlpha;
  };
  // The fraction is held to 0.02 ... 0.5 of the shorter side, 1080: 0.12 gives 129.6, 0.01 gives
  // 21.6 and 0.9 gives 540. The dim is held to 0 ... 100 percent, so 68 gives alpha 173. NaN ends
  // at the lower bound.
  const Case cases[] = {{0.12, 68, 129.6, 173},
                        {0.01, -5, 21.6, 0},
                        {0.9, 150, 540, 255},
                        {std::nan(""), std::numeric_limits<int64_t>::max(), 21.6, 255},
                        {-1e300, std::numeric_limits<int64_t>::min(), 21.6, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rf);
    overlay->setMode("spotlight", k.rf, k.dim, std::nullopt);
    EXPECT_NEAR(overlay->view()->radius(), k.radius, 1e-9);
    EXPECT_EQ(at(rendered(), 2, 2).alpha(), k.cornerAlpha);
  }
  // The smallest radius is 8 points, on any display.
  displays.list = {{3, QRect(0, 0, 300, 200), true, "small"}};
  // The fraction is raised to 0.02, and 0.02 * 200 is only 4, so the result of 8 comes from the
  // minimum in points.
  overlay->setMode("spotlight", 0.01, 68, std::nullopt);
  EXPECT_EQ(overlay->view()->radius(), 8);
}

TEST_F(OverlayControllerTest, MoveJumpsWhenIdleThenGlidesByHalvesAndSnaps) {
  overlay->setMode("spotlight", 0.12, 68, std::nullopt);
  // No loop is running yet, so the position is taken at once, (0.2 * 1920, 0.3 * 1080), and the
  // loop starts. The next target finds it running and glides.
  overlay->setTarget({0.2, 0.3}, false);
  EXPECT_EQ(overlay->renderN(), QPointF(0.2, 0.3));
  EXPECT_EQ(overlay->view()->position(), QPointF(384, 324));
  ASSERT_TRUE(overlay->smoothing());

  overlay->setTarget({0.6, 0.3}, false);
  double distance = 0.4;
  int ticks = 0;
  // The limit of 100 ends the test if the glide never settles.
  while (overlay->renderN() != QPointF(0.6, 0.3) && ticks < 100) {
    manual.clock.advanceSeconds(kTick);
    ++ticks;
    double now = 0.6 - overlay->renderN().x();
    // The tick that snaps does not halve the distance, so it is left out of the check.
    if (overlay->renderN().x() != 0.6) {
      EXPECT_NEAR(now, distance / 2, 1e-12) << ticks;
      EXPECT_NEAR(overlay->view()->position().x(), 1920 * overlay->renderN().x(), 1e-9);
    }
    distance = now;
  }
  // 0.4 / 2^11 is the first distance under 0.0003; the tick after it snaps.
  EXPECT_EQ(ticks, 12);
  // The snap reaches renderN but is not drawn: the view stays at the last halved step, 0.375
  // points short of the target.
  EXPECT_NEAR(overlay->view()->position().x(), 1920 * (0.6 - 0.4 / 2048), 1e-9);
  // Settled: the loop keeps running but draws nothing more.
  manual.clock.advanceSeconds(1);
  EXPECT_TRUE(overlay->smoothing());
  EXPECT_EQ(overlay->renderN(), QPointF(0.6, 0.3));
}

TEST_F(OverlayControllerTest, InkStopsTheLoopSoTheNextMoveJumps) {
  overlay->setMode("annotate", 0.12, 68, "ff0000");
  overlay->setTarget({0.1, 0.1}, false);
  overlay->setTarget({0.9, 0.9}, false);
  manual.clock.advanceSeconds(kTick);
  overlay->ink("down", 0.5, 0.5);
  EXPECT_FALSE(overlay->smoothing());
  QPointF afterInk = overlay->renderN();
  // Half a second is 60 ticks, enough to finish the glide to (0.9, 0.9) had the loop still been
  // running.
  manual.clock.advanceSeconds(0.5);
  EXPECT_EQ(overlay->renderN(), afterInk);
  overlay->setTarget({0.3, 0.7}, false);
  EXPECT_EQ(overlay->renderN(), QPointF(0.3, 0.7));
  EXPECT_EQ(overlay->view()->position(), QPointF(576, 756));
}

TEST_F(OverlayControllerTest, CursorGlidesTheRealPointerFromWhereItIs) {
  overlay->setMode("pointer", 0.12, 68, std::nullopt);
  QPointF drawn = overlay->view()->position();
  displays.pointerAt = QPointF(192, 108);  // (0.1, 0.1) of the display
  overlay->setTarget({0.5, 0.5}, true);
  ASSERT_EQ(moves.size(), 1u);                // the first tick is at once
  EXPECT_EQ(moves.back(), QPoint(576, 324));  // halfway: (0.3, 0.3)
  manual.clock.advanceSeconds(kTick);
  EXPECT_EQ(moves.back(), QPoint(768, 432));  // (0.4, 0.4)
  // Halving from 0.4 settles within 12 ticks, so 20 more leave a margin.
  manual.clock.advanceSeconds(20 * kTick);
  EXPECT_EQ(moves.back(), QPoint(960, 540));
  size_t settled = moves.size();
  manual.clock.advanceSeconds(10 * kTick);
  EXPECT_EQ(moves.size(), settled) << "nothing is posted once settled";
  EXPECT_EQ(overlay->view()->position(), drawn) << "the drawing does not follow the pointer";
}

TEST_F(OverlayControllerTest, FarOffCursorTargetsStayOnTheDisplay) {
  displays.pointerAt = QPointF(2000, 100);  // on the right display
  overlay->setTarget({1e300, -1e300}, true);
  ASSERT_FALSE(moves.empty());
  // Each step is checked, not just the last: halving towards an unclamped target would leave the
  // display on the first tick.
  for (const QPoint& p : moves) EXPECT_TRUE(QRect(1920, 0, 1280, 1024).contains(p)) << p.x() << "," << p.y();
  manual.clock.advanceSeconds(30 * kTick);
  // The target is clamped to the corner, and the last pixel column is 1279, since 1920 + 1280 is
  // already outside the display.
  EXPECT_EQ(moves.back(), QPoint(1920 + 1279, 0));
  overlay->setTarget({std::numeric_limits<double>::infinity(), std::nan("")}, true);
  manual.clock.advanceSeconds(30 * kTick);
  EXPECT_TRUE(QRect(1920, 0, 1280, 1024).contains(moves.back()));
}

TEST_F(OverlayControllerTest, TimerAloneShowsThePanelAndOffHidesOnlyTheText) {
  overlay->setTimer(true, 65, false);
  ASSERT_NE(overlay->view(), nullptr);
  EXPECT_TRUE(overlay->visible());
  EXPECT_EQ(overlay->view()->mode(), "off");
  EXPECT_EQ(overlay->view()->timerTextShown(), "1:05");
  QImage img = rendered();
  // The timer's band begins near y 653, so this pixel is well above the text.
  EXPECT_EQ(at(img, 960, 100).alpha(), 0) << "nothing but the timer";
  overlay->setTimer(false, 0, false);
  EXPECT_FALSE(overlay->view()->timerShown());
  EXPECT_TRUE(overlay->visible());
}

TEST_F(OverlayControllerTest, ResetClearsInkFadesOutAndKeepsTheTimerText) {
  overlay->setMode("annotate", 0.12, 68, "ff0000");
  overlay->ink("down", 0.1, 0.1);
  overlay->ink("move", 0.3, 0.1);
  overlay->setTimer(true, 42, false);
  manual.clock.advanceSeconds(0.2);
  overlay->setMode("spotlight", 0.12, 68, std::nullopt);  // a mode change keeps the ink
  EXPECT_EQ(overlay->view()->strokeCount(), 1u);
  // Starts the loop, so that the check after reset shows it being stopped.
  overlay->setTarget({0.2, 0.2}, false);

  overlay->reset();  // as when the phone's connection is lost
  EXPECT_FALSE(overlay->smoothing());
  EXPECT_EQ(overlay->view()->strokeCount(), 0u);
  EXPECT_EQ(overlay->view()->mode(), "off");
  // visible() turns false at once, while onScreen() stays true until the fade ends.
  EXPECT_FALSE(overlay->visible());
  manual.clock.advanceSeconds(0.1);
  EXPECT_TRUE(overlay->panel()->onScreen()) << "still fading";
  EXPECT_GT(overlay->panel()->alpha(), 0.0);
  manual.clock.advanceSeconds(0.1);
  EXPECT_EQ(overlay->panel()->alpha(), 0.0);
  EXPECT_FALSE(overlay->panel()->onScreen());

  // The next phone's mode shows the panel again, with the timer as it was.
  overlay->setMode("black", 0.12, 68, std::nullopt);
  EXPECT_TRUE(overlay->panel()->onScreen());
  EXPECT_TRUE(overlay->view()->timerShown());
  EXPECT_EQ(overlay->view()->timerTextShown(), "0:42");
}

TEST_F(OverlayControllerTest, ModeDuringFadeOutKeepsThePanel) {
  overlay->setMode("black", 0.12, 68, std::nullopt);
  manual.clock.advanceSeconds(0.2);
  overlay->setMode("off", 0.12, 68, std::nullopt);
  manual.clock.advanceSeconds(0.07);
  overlay->setMode("white", 0.12, 68, std::nullopt);
  // Waits well past the point where the interrupted fade-out would have ended, so a leftover
  // ending that hid the panel would show up.
  manual.clock.advanceSeconds(0.5);
  EXPECT_TRUE(overlay->panel()->onScreen());
  EXPECT_EQ(overlay->panel()->alpha(), 1.0);
}

TEST_F(OverlayControllerTest, WithoutDisplaysNothingIsMade) {
  displays.list.clear();
  displays.pointerAt.reset();
  overlay->setMode("black", 0.12, 68, std::nullopt);
  overlay->setTimer(true, 5, false);
  overlay->setTarget({0.5, 0.5}, false);
  overlay->ink("down", 0.5, 0.5);
  overlay->setTarget({0.5, 0.5}, true);
  manual.clock.advanceSeconds(0.5);
  EXPECT_EQ(overlay->panel(), nullptr);
  EXPECT_EQ(overlay->view(), nullptr);
  EXPECT_TRUE(moves.empty());
  // With no panel made, reset must still return normally.
  overlay->reset();
}

}  // namespace
