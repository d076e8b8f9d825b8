// The pairing window's cover in the captures: in place before the window shows or draws a code, following
// the window, and taken back only once the window has drawn without the code, or hid, and a moment passed.
#include "app/pairing_cover.h"

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/host_deck.h"
#include "capture/privacy_mask.h"
#include "gui_app.h"
#include "protocol/pairing_code.h"
#include "support/manual_clock.h"

namespace {

TEST(PairingCover, AreaIsTheFrameInDevicePixelsWithAMargin) {
  const int m = PairingCover::kMarginPixels;
  struct Case {
    QRect frame;
    double ratio;
    QRectF want;
  } cases[] = {
      {{730, 300, 460, 470}, 1.0, QRectF(730 - m, 300 - m, 460 + 2 * m, 470 + 2 * m)},
      {{365, 150, 460, 470}, 2.0, QRectF(730 - m, 300 - m, 920 + 2 * m, 940 + 2 * m)},
      {{}, 1.0, QRectF()},
  };
  for (const Case& c : cases) EXPECT_EQ(PairingCover::coverFor(c.frame, c.ratio), c.want) << c.ratio;
}

TEST(PairingCover, CoversBeforeTheCodeShowsAndUntilAfterItLeft) {
  ASSERT_TRUE(guiApp());
  base::ScopedManualClock clock;
  PairingCode::Box box;
  PairingCode code(box);
  capture::PrivacyMask mask;
  auto* window = new QQuickWindow;
  window->setGeometry(100, 80, 460, 470);
  new PairingCover(window, code, mask);
  // The whole window and its frame (which the window system may add after the window shows) with a margin.
  const auto covered = [&] {
    const capture::MaskValue v = mask.current();
    return v.rects.size() == 1 && v.fill == QRgb(HostDeck::deck) &&
           v.rects[0].contains(QRectF(window->frameGeometry()).adjusted(-8, -8, 8, 8));
  };

  code.show();  // a code behind a hidden window is on no screen
  EXPECT_TRUE(mask.current().empty());

  auto* c = window->findChild<PairingCover*>();
  ASSERT_TRUE(c);
  c->aboutToShow();
  EXPECT_TRUE(covered()) << "in place before the window maps";
  EXPECT_FALSE(window->isVisible());
  window->show();
  EXPECT_TRUE(covered());
  window->setPosition(300, 200);
  QCoreApplication::processEvents();  // the window system tells of the move
  EXPECT_EQ(window->position(), QPoint(300, 200));
  EXPECT_TRUE(covered()) << "follows the window";

  // The code goes while the window stays: covered until the window has drawn a picture without it.
  int drawn = 0;
  QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++drawn; });
  code.burn(QStringLiteral("test"));
  clock.clock.advanceSeconds(1);
  EXPECT_TRUE(covered()) << "no picture without the code yet";
  QElapsedTimer waited;
  waited.start();
  while (drawn == 0 && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_GT(drawn, 0);
  QCoreApplication::processEvents();
  clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 0.8);
  EXPECT_TRUE(covered());
  clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 0.4);
  EXPECT_TRUE(mask.current().empty());

  // A new code in the open window is covered at once, before the renderer gets to it.
  code.show();
  EXPECT_TRUE(covered());
  // Closing: the cover outlives the window on the screen a moment; a code shown again meanwhile keeps it.
  window->hide();
  clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 0.8);
  EXPECT_TRUE(covered());
  c->aboutToShow();
  window->show();
  clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 2);
  EXPECT_TRUE(covered()) << "the pending removal was called off";
  window->hide();
  clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 1.2);
  EXPECT_TRUE(mask.current().empty());

  // A window that goes while covering takes the cover with it.
  c->aboutToShow();
  window->show();
  ASSERT_TRUE(covered());
  delete window;
  EXPECT_TRUE(mask.current().empty());
}

// What the cover tells the captures about the window, by what the platform lets the host know of its place:
// on X11 the window itself, for the streams to find where it really is; on Wayland nothing, so all is covered.
TEST(PairingCover, TellsTheCapturesWhatItKnowsOfTheWindowsPlace) {
  using P = PairingCover::Placement;
  struct Platform {
    const char* name;
    P want;
  } platforms[] = {
      {"xcb", P::XWindow}, {"wayland", P::Unknown}, {"wayland-egl", P::Unknown}, {"offscreen", P::Geometry}};
  for (const Platform& p : platforms)
    EXPECT_EQ(PairingCover::placementOn(QString::fromLatin1(p.name)), p.want) << p.name;
  EXPECT_EQ(PairingCover::placeOf({365, 150, 460, 470}, 2.0), QRect(730, 300, 920, 940));
  EXPECT_EQ(PairingCover::placeOf({100, 80, 460, 470}, 1.0), QRect(100, 80, 460, 470));

  ASSERT_TRUE(guiApp());
  base::ScopedManualClock clock;
  for (P placement : {P::Geometry, P::XWindow, P::Unknown}) {
    SCOPED_TRACE(int(placement));
    PairingCode::Box box;
    PairingCode code(box);
    capture::PrivacyMask mask;
    auto* window = new QQuickWindow;
    window->setGeometry(100, 80, 460, 470);
    auto* cover = new PairingCover(window, code, mask, placement);
    code.show();
    cover->aboutToShow();
    window->show();
    window->setPosition(300, 200);
    QCoreApplication::processEvents();
    const capture::MaskValue v = mask.current();
    const QRectF area = PairingCover::coverFor(window->frameGeometry(), window->devicePixelRatio());
    const QRect place = PairingCover::placeOf(window->geometry(), window->devicePixelRatio());
    switch (placement) {
      case P::Geometry:
        EXPECT_EQ(v.rects, std::vector<QRectF>{area});
        EXPECT_EQ(v.window.id, 0u);
        break;
      case P::XWindow:
        EXPECT_EQ(v.rects, std::vector<QRectF>{area});
        EXPECT_EQ(v.window, (platform::WatchedWindow{uint64_t(window->winId()), place, area}));
        EXPECT_EQ(place.topLeft(), QPoint(300, 200));
        break;
      case P::Unknown:
        EXPECT_TRUE(v.whole);
        EXPECT_TRUE(v.rects.empty());
        break;
    }
    window->hide();
    clock.clock.advanceSeconds(PairingCover::kSettleSeconds * 1.2);
    EXPECT_TRUE(mask.current().empty());
    delete window;
  }
}

}  // namespace
