/*
 * Checks what the user sees while pairing a phone, from plain text formatting up to pixels of the
 * real window. The view model tests build a private code and box, so outcomes can be driven
 * directly on a manual clock. The window tests go through the code shared by the whole process and
 * the one window that is reused, so state would leak from test to test if the fixture did not
 * reset it before each. They read the result back from QML items by object name, from the host
 * log, from accessibility names and from a grabbed image.
 */
#include <QAccessible>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "app/dock_presence.h"
#include "app/host_deck.h"
#include "gui_app.h"
#include "app/pairing_view_model.h"
#include "app/pairing_window.h"
#include "protocol/host_log.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

namespace {

// Matched against the log as an exact string, so a change to the wording or the dash must be made
// on both sides.
const QString kClosedLine = QStringLiteral("QL1: pairing code retired — window closed before a phone paired");

TEST(PairingViewText, GroupingAndCountdown) {
  // Dashes, blanks and tabs in the input are dropped before the rest is cut into fours, so the
  // input's own grouping has no effect. A remainder makes a short last group: ten characters come
  // out as 4, 4 and 2.
  const std::pair<QString, QString> groups[] = {
      {"ABCD-EFGH-JKMN", "ABCD  EFGH  JKMN"},
      {"ABCDEFGHJK", "ABCD  EFGH  JK"},
      {"AB CD\tEF-GH", "ABCD  EFGH"},
      {"", ""},
  };
  for (const auto& [in, out] : groups) EXPECT_EQ(PairingViewModel::grouped(in), out) << in.toStdString();

  // Minutes are not padded but seconds are: 61 is 1:01 and 9 is 0:09. Zero switches to a word
  // instead of showing 0:00.
  const std::pair<int, QString> countdowns[] = {
      {600, "Valid for 10:00"}, {599, "Valid for 9:59"}, {61, "Valid for 1:01"},
      {9, "Valid for 0:09"},    {1, "Valid for 0:01"},   {0, "Expired"},
  };
  for (const auto& [s, text] : countdowns) EXPECT_EQ(PairingViewModel::countdownText(s), text) << s;
}

// The model over a private code on the manual clock: every outcome, and which one wins.
TEST(PairingViewModelTest, CardFollowsTheCodeAndItsOutcome) {
  // The order of declaration matters: locals are destroyed in reverse, so the model goes before
  // the code it refers to, the code before its box, and the manual clock last.
  base::ScopedManualClock clock;
  PairingCode::Box box;
  PairingCode code(box);
  PairingViewModel model(code);
  using Card = PairingViewModel::Card;

  // A code that was never shown gives the same card as one that ran out; there is no separate
  // empty state.
  EXPECT_EQ(model.card(), Card::expired);
  EXPECT_EQ(model.bannerTitle(), "That code is no longer valid");
  EXPECT_EQ(model.newCodeTitle(), "Show a new code");
  EXPECT_EQ(model.subtitle(), "Type this code on the phone, once.");

  code.show();
  ASSERT_TRUE(code.code());
  EXPECT_EQ(model.card(), Card::code);
  EXPECT_EQ(model.groupedCode(), PairingViewModel::grouped(*code.code()));
  EXPECT_EQ(model.groupedCode().size(), 16);  // three groups of four, two blanks between
  EXPECT_EQ(model.countdown(), "Valid for 10:00");
  EXPECT_EQ(model.newCodeTitle(), "Show a different code");

  model.setTicking(true);
  clock.clock.advanceSeconds(61);
  // 600 - 61 = 539 seconds are left, which is 8:59 and also exactly the next step that brings the
  // code to its end.
  EXPECT_EQ(model.countdown(), "Valid for 8:59");
  clock.clock.advanceSeconds(539);  // the code's own timer retires it at 600 s
  EXPECT_FALSE(code.code());
  EXPECT_EQ(model.card(), Card::expired);
  EXPECT_EQ(model.newCodeTitle(), "Show a new code");

  // The outcome arrives when no code is live any more, and still replaces the expired card.
  code.setStatus(QStringLiteral("Pairing was cancelled on phone"));
  EXPECT_EQ(model.card(), Card::failed);
  EXPECT_EQ(model.bannerTitle(), "Pairing was cancelled on phone");

  code.show();  // a new code clears the outcome
  EXPECT_EQ(model.card(), Card::code);
  code.setStatus(QStringLiteral("The phone disconnected before pairing finished"));
  EXPECT_EQ(model.card(), Card::failed) << "an outcome beats a live code";

  code.noteSuccess(QStringLiteral("Pixel"));
  // Set after the success on purpose: the paired card wins by rank, not because it came last.
  code.setStatus(QStringLiteral("Pairing was cancelled on phone"));
  EXPECT_EQ(model.card(), Card::paired) << "a paired phone beats a status";
  EXPECT_EQ(model.bannerTitle(), "Paired with Pixel");

  code.setConnected(QStringLiteral("Pixel"));
  EXPECT_TRUE(model.phoneConnected());
  EXPECT_EQ(model.subtitle(), "Connected successfully — Pixel");
}

// A right code whose phone could not be saved: the window says why while the code stays live, and shows the
// code again when the phone tries once more; other outcomes are not cleared that way.
TEST(PairingViewModelTest, APairingThatCouldNotBeSavedSaysWhyAndKeepsTheCode) {
  base::ScopedManualClock clock;
  PairingCode::Box box;
  PairingCode code(box);
  PairingViewModel model(code);
  using Card = PairingViewModel::Card;
  code.show();
  // Kept to compare with both the code object and the box below, so that a failure which swapped
  // in a new code in either would be noticed.
  const auto live = code.code();

  code.noteSaveFailure(QStringLiteral("devices.json could not be written (No space left on device)"));
  EXPECT_EQ(model.card(), Card::failed);
  EXPECT_EQ(model.bannerTitle(),
            "The pairing could not be saved: devices.json could not be written (No space left on device)");
  // A failed save does not use up one of the attempts.
  EXPECT_EQ(code.attempts(), 0);
  EXPECT_EQ(code.code(), live);
  EXPECT_EQ(box.live(), live);

  code.clearSaveFailure();
  EXPECT_EQ(model.card(), Card::code);
  EXPECT_EQ(model.groupedCode(), PairingViewModel::grouped(*live));

  // This text came through setStatus, so clearing a save failure must leave it standing even
  // though both kinds show the same failed card.
  code.setStatus(QStringLiteral("The phone disconnected before pairing finished"));
  code.clearSaveFailure();
  EXPECT_EQ(model.card(), Card::failed);
  EXPECT_EQ(model.bannerTitle(), "The phone disconnected before pairing finished");
}

// The shared code and the window outlive each test, so a test may start with a window that exists
// but is hidden. Nothing here may rely on being the first to open it.
class PairingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this fails, the rest of SetUp and the test body are skipped, but TearDown still runs.
    ASSERT_TRUE(guiApp());
    // The log is redirected before the code is reset, so anything the reset writes lands in this
    // test's own directory.
    HostLog::setPathForTesting(dir.file("host.log"));
    PairingCode& code = PairingCode::shared();
    code.burn(QStringLiteral("test start"));
    code.setStatus(QString());
    code.setConnected(QString());
  }
  void TearDown() override {
    // The window may not exist if the test never opened it. Closing hides it without retiring the
    // code; the burn in the next SetUp does that.
    if (QQuickWindow* w = PairingWindow::window()) w->close();
    PairingCode::shared().setConnected(QString());
  }
  QString log() { return hostLogText(dir.file("host.log")); }
  // Emits the button's signal directly, without a mouse event, and its handlers have run on
  // return. The window must exist already. A failed assertion leaves this helper but not the test
  // that called it.
  void clickClose() {
    QObject* button = PairingWindow::window()->findChild<QObject*>(QStringLiteral("closeButton"));
    ASSERT_TRUE(button);
    QMetaObject::invokeMethod(button, "clicked");
  }

  // Members are built before SetUp and destroyed after TearDown, so the directory and the manual
  // clock cover both the reset and the closing of the window.
  TempDir dir;
  base::ScopedManualClock clock;
};

TEST_F(PairingWindowTest, PresentMakesACodeOnlyWhenNoneIsLiveAndReusesTheWindow) {
  ASSERT_FALSE(PairingCode::box().live());
  PairingWindow::present();
  const auto first = PairingCode::box().live();
  ASSERT_TRUE(first);
  QQuickWindow* w = PairingWindow::window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->title(), "Pair a phone");
  EXPECT_EQ(w->width(), 460);
  EXPECT_GE(w->height(), 460);
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "not resizable";

  clock.clock.advanceSeconds(100);
  PairingWindow::present();
  EXPECT_EQ(PairingCode::box().live(), first) << "a live code is kept";
  // 600 - 100 = 500: presenting again neither replaces the code nor restarts its countdown.
  EXPECT_EQ(PairingCode::shared().secondsRemaining(), 500);
  EXPECT_EQ(PairingWindow::window(), w);

  // Unlike the window's own Close button, this leaves the code live, so the next present finds it
  // again.
  w->close();  // the title-bar button only hides it
  EXPECT_EQ(PairingCode::box().live(), first);
  PairingWindow::present();
  EXPECT_EQ(PairingWindow::window(), w);
  EXPECT_TRUE(w->isVisible());
}

// The host announces; the app opens the window on the code the handshake minted, not on one of its own.
TEST_F(PairingWindowTest, OpensWhenTheHostAnnouncesPairing) {
  HostState state;
  PairingWindow::followPairing(state);
  // A window left by an earlier test must be hidden, or the visibility check below would prove
  // nothing about the signal.
  if (QQuickWindow* w = PairingWindow::window()) {
    ASSERT_FALSE(w->isVisible());
  }
  const auto minted = PairingCode::mintForHandshake();
  ASSERT_TRUE(minted);
  // Adopted before the signal goes out, so the window finds a live code when it opens and has no
  // need to make one.
  PairingCode::shared().adoptMinted();
  emit state.pairingBegan();
  QQuickWindow* w = PairingWindow::window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  ASSERT_TRUE(PairingCode::shared().code());
  EXPECT_EQ(*PairingCode::shared().code(), *minted);
  auto* codeText = w->findChild<QQuickItem*>(QStringLiteral("codeText"));
  ASSERT_TRUE(codeText);
  EXPECT_EQ(codeText->property("text").toString(), PairingViewModel::grouped(*minted));
}

TEST_F(PairingWindowTest, ShowsTheCodeOnScreen) {
  PairingWindow::present();
  QQuickWindow* w = PairingWindow::window();
  ASSERT_TRUE(w);
  const QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());

  auto* codeText = w->findChild<QQuickItem*>(QStringLiteral("codeText"));
  ASSERT_TRUE(codeText);
  EXPECT_TRUE(codeText->isVisible());
  EXPECT_EQ(codeText->property("text").toString(), PairingViewModel::grouped(*PairingCode::shared().code()));
  auto* countdown = w->findChild<QQuickItem*>(QStringLiteral("countdownText"));
  ASSERT_TRUE(countdown);
  EXPECT_EQ(countdown->property("text").toString(), "Valid for 10:00");

  // The code's glyphs are drawn: light text pixels inside its box on the dark card.
  const qreal dpr = image.devicePixelRatio();
  // Item rectangles are in logical units and the image is in device pixels, hence the scaling in
  // the loops: at a ratio of 2, a box 100 wide spans 200 columns.
  const QRectF box = codeText->mapRectToScene(QRectF(0, 0, codeText->width(), codeText->height()));
  ASSERT_GT(box.width(), 100);
  int light = 0, dark = 0;
  for (int y = int(box.top() * dpr); y < int(box.bottom() * dpr); ++y) {
    for (int x = int(box.left() * dpr); x < int(box.right() * dpr); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Lightness runs from 0 to 255. Blended glyph edges between 40 and 200 count for neither
      // side.
      if (c.lightness() > 200) ++light;
      if (c.lightness() < 40) ++dark;
    }
  }
  EXPECT_GT(light, 200) << "code glyphs";
  EXPECT_GT(dark, light) << "on the dark card";
  // The window's own colours, not a blank image.
  EXPECT_LT(image.pixelColor(int(4 * dpr), int(image.height() - 4 * dpr)).lightness(), 40);

  // "Show a different code" replaces the code on screen.
  const QString before = *PairingCode::shared().code();
  QObject* newCode = w->findChild<QObject*>(QStringLiteral("newCodeButton"));
  ASSERT_TRUE(newCode);
  EXPECT_EQ(newCode->property("text").toString(), "Show a different code");
  QMetaObject::invokeMethod(newCode, "clicked");
  ASSERT_TRUE(PairingCode::shared().code());
  EXPECT_NE(*PairingCode::shared().code(), before);
  // The same text item has changed without the window being presented again.
  EXPECT_EQ(codeText->property("text").toString(), PairingViewModel::grouped(*PairingCode::shared().code()));
}

TEST_F(PairingWindowTest, CloseRetiresAnUnusedCodeOnly) {
  PairingWindow::present();
  ASSERT_TRUE(PairingCode::box().live());
  clickClose();
  EXPECT_FALSE(PairingCode::box().live());
  EXPECT_FALSE(PairingCode::shared().code());
  EXPECT_FALSE(PairingWindow::window()->isVisible());
  EXPECT_TRUE(log().contains(kClosedLine));
  EXPECT_FALSE(DockPresence::inTaskBar()) << "the pairing window alone does not keep the host in the task bar";

  // While a phone is connected the code stays for it.
  PairingCode::shared().setConnected(QStringLiteral("Pixel"));
  PairingWindow::present();
  // The first close retired the earlier code, so this is a fresh one made by present.
  const auto live = PairingCode::box().live();
  ASSERT_TRUE(live);
  auto* subtitle = PairingWindow::window()->findChild<QQuickItem*>(QStringLiteral("subtitleText"));
  ASSERT_TRUE(subtitle);
  EXPECT_EQ(subtitle->property("text").toString(), "Connected successfully — Pixel");
  clickClose();
  EXPECT_EQ(PairingCode::box().live(), live);
  EXPECT_FALSE(PairingWindow::window()->isVisible());
  // Still the one line from the first close, so keeping the code logged no retirement.
  EXPECT_EQ(log().count(kClosedLine), 1);

  // With no code published it changes nothing.
  PairingCode::shared().setConnected(QString());
  PairingCode::shared().burn(QStringLiteral("test"));
  PairingWindow::present();
  // Burned after present, because present would make a new code; this leaves an open window with
  // no code to retire.
  PairingCode::shared().burn(QStringLiteral("test"));
  clickClose();
  EXPECT_EQ(log().count(kClosedLine), 1);
}

// What a screen reader reads: the code, its countdown and the outcome, never the decorative symbols.
TEST_F(PairingWindowTest, TextsAreReadableByAssistiveTechnology) {
  PairingWindow::present();
  QQuickWindow* w = PairingWindow::window();
  ASSERT_TRUE(w);
  auto name = [&](const char* item) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(child(w, item));
    // An item without an accessible interface gives a readable mismatch instead of a null
    // dereference.
    return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
  };
  EXPECT_EQ(name("codeText"), PairingViewModel::grouped(*PairingCode::shared().code()));
  EXPECT_EQ(name("countdownText"), "Valid for 10:00");
  EXPECT_EQ(name("subtitleText"), "Type this code on the phone, once.");
  // Set while the code is live and the window open, so the banner has to follow without another
  // present.
  PairingCode::shared().setStatus(QStringLiteral("Pairing was cancelled on phone"));
  EXPECT_EQ(name("bannerTitleText"), "Pairing was cancelled on phone");
}

}  // namespace

namespace {

// Light pixels (a label's glyphs) inside an item's rectangle.
int lightPixels(const QImage& image, const QQuickItem* item) {
  // Samples once per logical unit and leaves out two units at each edge, so the outline is not
  // counted. A 34 by 34 item gives 30 by 30 = 900 samples.
  int n = 0;
  for (int y = 2; y < int(item->height()) - 2; ++y) {
    for (int x = 2; x < int(item->width()) - 2; ++x) n += pixelAt(image, item, QPointF(x, y)).lightness() > 200;
  }
  return n;
}

TEST_F(PairingWindowTest, DrawnInTheSharedLook) {
  PairingWindow::present();
  QQuickWindow* w = PairingWindow::window();
  ASSERT_TRUE(w);
  const QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());
  // Its origin is the window's top left corner, so points given against it are window coordinates.
  QQuickItem* root = w->contentItem();

  // The corners away from both glows are the bare deck colour.
  EXPECT_EQ(pixelAt(image, root, QPointF(1, 1)).rgb(), HostDeck::deck);
  EXPECT_EQ(pixelAt(image, root, QPointF(w->width() - 2, w->height() - 2)).rgb(), HostDeck::deck);
  // The top right carries the accent glow: lighter and bluer than the deck.
  const QColor glow = pixelAt(image, root, QPointF(w->width() * 0.85, 1));
  EXPECT_GT(glow.blue(), qBlue(HostDeck::deck) + 10);

  auto* mark = child(w, "mark");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->width(), 34);
  EXPECT_EQ(mark->height(), 34);
  EXPECT_EQ(pixelAt(image, mark, QPointF(4, 17)).rgb(), HostDeck::accent) << "the tile beside the letter";
  EXPECT_GT(lightPixels(image, mark), 20) << "the white letter";
  EXPECT_NE(pixelAt(image, mark, QPointF(0.5, 0.5)).rgb(), HostDeck::accent) << "rounded corners";

  for (const char* name : {"newCodeButton", "closeButton"}) {
    auto* button = child(w, name);
    ASSERT_TRUE(button) << name;
    EXPECT_EQ(button->height(), 28);
    // Half the height of 28 and four units in from the left: on the fill, clear of the rounded
    // corners and the label.
    EXPECT_EQ(pixelAt(image, button, QPointF(4, 14)).rgb(), HostDeck::accentFill) << name;
    EXPECT_GT(lightPixels(image, button), 30) << name << ": its white label";
  }
  EXPECT_EQ(child(w, "newCodeButton")->width(), 210);
  EXPECT_EQ(child(w, "closeButton")->width(), 120);
  EXPECT_EQ(child(w, "closeButton")->property("text").toString(), "Close");
}

}  // namespace
