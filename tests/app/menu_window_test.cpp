// The menu window: its lines over fake host states, its phone rows and actions, and the welcome window
// over fake grants, as they render offscreen.
#include <QDir>
#include <QPainter>
#include <QRegularExpression>
#include <QSettings>
#include <map>
#include <gtest/gtest.h>

#include "app/dock_presence.h"
#include "app/host_build.h"
#include "app/host_deck.h"
#include "app/host_symbol.h"
#include "app/launch_steps.h"
#include "app/grant_texts.h"
#include "app/menu_view_model.h"
#include "app/permission_wizard_model.h"
#include "app/tray_shell.h"
#include "app/welcome_window.h"
#include "gui_app.h"
#include "support/small_tmpfs.h"
#include "menu_setup.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "server/host_state.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using Line = MenuViewModel::Line;

// The lines are static functions of plain values, so a table checks them with no window and no
// host. Both functions get the same port: one says where the host listens, the other whether that
// port needs a warning.
TEST(MenuLinesTest, ListeningAndBusyPort) {
  struct Case {
    bool listening;
    std::optional<quint16> port;
    Line line, busy;
  };
  // A default Line is how the functions say there is nothing to show. Here it is the answer while
  // no port is known and when the port is 50808; any other port in the table gives the amber
  // warning, so 50999 yields "dial 50999 by IP".
  const Line none{};
  const Case cases[] = {
      {false, std::nullopt, {"Starting…", "hourglass", "sublegend"}, none},
      {true, std::nullopt, {"Listening for iPhone…", "wifi", "statusGreen"}, none},
      {true, 50808, {"Listening on port 50808", "wifi", "statusGreen"}, none},
      {true,
       50999,
       {"Listening on port 50999", "wifi", "statusGreen"},
       {"Port 50808 was busy — dial 50999 by IP", "exclamationmark.triangle.fill", "statusAmber"}},
      {true,
       1,
       {"Listening on port 1", "wifi", "statusGreen"},
       {"Port 50808 was busy — dial 1 by IP", "exclamationmark.triangle.fill", "statusAmber"}},
  };
  for (const Case& c : cases) {
    // Only for the failure message: 0 stands for "no port", so the row can be told from the
    // others.
    const QString what = QStringLiteral("%1 %2").arg(c.listening).arg(c.port.value_or(0));
    EXPECT_EQ(MenuViewModel::listening(c.listening, c.port), c.line) << what.toStdString();
    EXPECT_EQ(MenuViewModel::busyPort(c.port), c.busy) << what.toStdString();
  }
}

// Names go into the text unchanged, and an absent optional picks another sentence or, for the old
// phone, an empty Line.
TEST(MenuLinesTest, PhoneGrantsCastAndOldPhone) {
  EXPECT_EQ(MenuViewModel::phone(QStringLiteral("Ana's phone")),
            (Line{"Connected: Ana's phone", "iphone", "statusGreen"}));
  EXPECT_EQ(MenuViewModel::phone(std::nullopt), (Line{"No device connected", "iphone.slash", "sublegend"}));
  EXPECT_EQ(MenuViewModel::legacyPhone(std::nullopt), Line{});
  EXPECT_EQ(MenuViewModel::legacyPhone(QStringLiteral("Old")),
            (Line{"Old is too old to pair — update Quillora on it", "exclamationmark.triangle.fill", "statusAmber"}));
  EXPECT_EQ(MenuViewModel::accessibility(true), (Line{"Input control granted", "checkmark.seal.fill", "statusGreen"}));
  EXPECT_EQ(MenuViewModel::accessibility(false),
            (Line{"Input control needed to type and click", "exclamationmark.triangle.fill", "statusAmber"}));
  EXPECT_EQ(MenuViewModel::accessibility(false, platform::GrantWay::portalConsent),
            (Line{"Input control: allow in “Remote desktop”", "exclamationmark.triangle.fill", "statusAmber"}));
  EXPECT_EQ(MenuViewModel::accessibility(false, platform::GrantWay::none),
            (Line{"Input control: not offered by this desktop", "exclamationmark.triangle.fill", "statusAmber"}));
  // This way of granting has no wording of its own: it must read exactly as the call that names no
  // way.
  EXPECT_EQ(MenuViewModel::accessibility(false, platform::GrantWay::compositorGlobals),
            MenuViewModel::accessibility(false));
  // The way matters only while the grant is missing. Once it is given, the portal's and the
  // unsupported desktop's wording must both give way to the plain "granted" line.
  for (auto way : {platform::GrantWay::portalConsent, platform::GrantWay::none})
    EXPECT_EQ(MenuViewModel::accessibility(true, way), MenuViewModel::accessibility(true));
  EXPECT_EQ(MenuViewModel::screenRecording(true),
            (Line{"Screen capture granted (screen + sound)", "checkmark.seal.fill", "statusGreen"}));
  EXPECT_EQ(MenuViewModel::screenRecording(false),
            (Line{"Screen capture off — no screen or sound", "rectangle.dashed.badge.record", "sublegend"}));
  // One missing grant is enough for "Set up"; "Check" needs both.
  const std::tuple<bool, bool, const char*> grants[] = {{true, true, "Check permissions…"},
                                                        {true, false, "Set up permissions…"},
                                                        {false, true, "Set up permissions…"},
                                                        {false, false, "Set up permissions…"}};
  for (const auto& [a, s, label] : grants) EXPECT_EQ(MenuViewModel::permissionsLabel(a, s), label) << a << s;
  EXPECT_EQ(MenuViewModel::castLabel(std::nullopt), "");
  EXPECT_EQ(MenuViewModel::castLabel(QStringLiteral("Living room")), "Casting to Living room — Stop");
  // The platform is matched exactly, case and blanks included: "ios" gets the iphone symbol, while
  // "iOS", " ios" and an empty string fall back to the general phone.
  const std::pair<const char*, const char*> platforms[] = {{"ios", "iphone"},
                                                           {"iOS", "candybarphone"},
                                                           {"android", "candybarphone"},
                                                           {"", "candybarphone"},
                                                           {" ios", "candybarphone"}};
  for (const auto& [platform, symbol] : platforms) EXPECT_EQ(MenuViewModel::phoneSymbol(platform), symbol) << platform;
}

TEST(MenuLinesTest, WalkAwayByPhase) {
  using P = ProximityPhase;
  // The switch outranks the phase: not armed but with phase locked still reads "off" with the open
  // lock. When armed, a missing phase reads the same as searching, and only locked fills the
  // symbol.
  const std::tuple<bool, std::optional<P>, const char*, const char*> cases[] = {
      {false, std::nullopt, "Walk-away lock: off", "lock.open"},
      {false, P::locked, "Walk-away lock: off", "lock.open"},
      {true, std::nullopt, "Walk-away lock: armed", "lock"},
      {true, P::searching, "Walk-away lock: armed", "lock"},
      {true, P::inRange, "Walk-away lock: armed (in range)", "lock"},
      {true, P::leaving, "Walk-away lock: leaving", "lock"},
      {true, P::locked, "Walk-away lock: locked", "lock.fill"},
  };
  for (const auto& [armed, phase, text, symbol] : cases) {
    EXPECT_EQ(MenuViewModel::walkAway(armed, phase), (Line{text, symbol, "sublegend"})) << text;
  }
}

// Every symbol the windows name is drawn by the host, in the colour asked for; an unknown one draws nothing.
TEST(HostSymbolTest, DrawsEveryNamedSymbol) {
  for (const char* name :
       {"hourglass", "wifi", "exclamationmark.triangle.fill", "iphone", "iphone.slash", "iphone.badge.play",
        "candybarphone", "checkmark", "checkmark.seal.fill", "circle.dashed", "rectangle.dashed.badge.record", "lock",
        "lock.fill", "lock.open", "tv.fill", "arrow.up.right"}) {
    EXPECT_TRUE(HostSymbol::knows(name)) << name;
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so it must be cleared before drawing, or leftover
    // bytes could count as ink.
    image.fill(Qt::transparent);
    QPainter p(&image);
    HostSymbol::draw(p, QString::fromLatin1(name), QColor(0, 255, 0), 32);
    // The painter has to finish before the pixels are read back.
    p.end();
    // A pixel counts as inked when it is more than half opaque and more than half green, so faint
    // antialiased edges are left out and a symbol in the wrong colour scores nothing. More than 20
    // of the 1024 pixels must pass, which proves a shape without fixing its outline.
    int inked = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) inked += qAlpha(image.pixel(x, y)) > 128 && qGreen(image.pixel(x, y)) > 128;
    EXPECT_GT(inked, 20) << name;
  }
  // For the unknown name the whole image is compared with an untouched one, so even a single faint
  // pixel would fail, which the ink count above would let through.
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  HostSymbol::draw(p, QStringLiteral("gear"), Qt::white, 16);
  p.end();
  EXPECT_EQ(image, [] {
    QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    return blank;
  }());
}

// Common ground for the window tests: a host state and a set of connected devices that the menu
// reads, and helpers that find items by object name. Tests change the state or emit a control's
// signal, then read back properties, pixels, the store or the log. GoogleTest builds a fresh
// fixture for each test, so nothing carries over. Tests declare the menu before the shell, so the
// shell is destroyed first.
class MenuWindowTest : public GuiWindowTest {
 protected:
  // The shell without a tray, its menu window shown.
  std::unique_ptr<TrayShell> open(MenuViewModel& menu) {
    auto shell = shellWithoutTray(menu);
    // The clock moves only by hand, so work waiting on it has to be run here before a test looks
    // at the window.
    clock.clock.runPending();
    return shell;
  }
  static QString lineText(QQuickWindow* w, const char* name) {
    // A missing item, a hidden one and an empty text all come back as an empty string, so an
    // expected "" means only that no such line is showing. Visibility is the effective one: a line
    // inside a hidden parent counts as hidden.
    QQuickItem* item = child(w, name);
    return item && item->isVisible() ? item->property("text").toString() : QString();
  }
  // Visible items of that name in the item tree, in order (repeated rows are not QObject children).
  static QList<QQuickItem*> itemsNamed(QQuickItem* root, const char* name) {
    QList<QQuickItem*> out;
    // Depth first, parent before children, so rows come out in the order of the tree. A hidden
    // item ends the walk for its whole subtree.
    for (QQuickItem* i : root->childItems()) {
      if (!i->isVisible()) continue;
      if (i->objectName() == QLatin1String(name)) out << i;
      out << itemsNamed(i, name);
    }
    return out;
  }
  // The property can be chosen because symbols keep their identity in "name" rather than "text";
  // the phone rows are read both ways.
  static QStringList visibleTexts(QQuickItem* root, const char* name, const char* property = "text") {
    QStringList out;
    for (QQuickItem* i : itemsNamed(root, name)) out << i->property(property).toString();
    return out;
  }
  // The text of every visible item that has one, the window's own title included.
  static QStringList allTexts(QQuickItem* root) {
    QStringList out;
    for (QQuickItem* i : root->childItems()) {
      if (!i->isVisible()) continue;
      const QVariant text = i->property("text");
      // Items without a text property give an invalid variant, and some could hold another type;
      // both are passed over, as are empty strings, so the result holds only words that can be
      // read on screen.
      if (text.typeId() == QMetaType::QString && !text.toString().isEmpty()) out << text.toString();
      out << allTexts(i);
    }
    return out;
  }
  static bool waitActive(QWindow* w) {
    // Activation arrives as an event, so the loop is turned until it does. The wait is bounded at
    // 100 rounds of up to 10 ms, about a second, and the result tells the caller whether it came.
    for (int i = 0; i < 100 && !w->isActive(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return w->isActive();
  }

  HostState state;
  PairedDevices paired;
};

// The column follows the host state while it is open: lines come and go, the permissions button swaps its
// label and fill, the cast button shows only with a target.
TEST_F(MenuWindowTest, LinesFollowTheHostState) {
  Identity identity(dir.file("store"));
  // No hooks at all: the lines depend only on the state, the store and the connected devices.
  MenuViewModel menu(state, identity, paired, {});
  auto shell = open(menu);
  QQuickWindow* w = shell->menuWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(lineText(w, "listeningLine"), "Starting…");
  // Each line's symbol is an item of its own, named after the line with "Symbol" added, and its
  // "name" property says which drawing it shows.
  EXPECT_EQ(child(w, "listeningLineSymbol")->property("name").toString(), "hourglass");
  EXPECT_EQ(lineText(w, "busyPortLine"), "");
  EXPECT_EQ(lineText(w, "legacyPhoneLine"), "");
  EXPECT_FALSE(child(w, "legacyPhoneHint")->isVisible());
  EXPECT_EQ(lineText(w, "noPhonesLine"), "No phones paired yet");
  EXPECT_FALSE(child(w, "removeAllButton")->isVisible());
  EXPECT_FALSE(child(w, "castButton")->isVisible());
  EXPECT_EQ(lineText(w, "walkAwayLine"), "Walk-away lock: off");
  EXPECT_EQ(lineText(w, "lastLine"), "Last: —");
  // Kept as the height with the optional lines hidden, to compare with once they appear.
  const int shortHeight = w->height();

  QImage image = w->grabWindow();
  // The permissions button is two items, one filled and one plain, of which one shows at a time.
  // The pointers stay valid across the swap because the items are hidden, not replaced.
  QQuickItem* primary = child(w, "permissionsPrimary");
  ASSERT_TRUE(primary && primary->isVisible());
  EXPECT_FALSE(child(w, "permissionsSecondary")->isVisible());
  EXPECT_EQ(primary->property("text").toString(), "Set up permissions…");
  // The point is given in the button's own coordinates, 4 in from the left edge, where the fill
  // shows and not the label.
  EXPECT_EQ(pixelAt(image, primary, QPointF(4, 14)).rgb(), HostDeck::accentFill);

  // From here each optional line gets a reason to show: a port other than 50808, an old phone's
  // name, a cast target. Both grants are set because one alone would leave the "Set up" button in
  // place.
  state.setListening(true);
  state.setListenPort(50999);
  state.setLegacyPhoneName(QStringLiteral("Old phone"));
  state.setAccessibilityTrusted(true);
  state.setScreenRecordingTrusted(true);
  state.setProximityArmed(true);
  state.setProximityPhase(ProximityPhase::locked);
  state.setCastTargetName(QStringLiteral("Den TV"));
  state.setLastEvent(QStringLiteral("typed 4 keys"));
  // Rendering again also lays the window out, which the height check and the pixel checks below
  // depend on.
  image = w->grabWindow();
  EXPECT_EQ(lineText(w, "listeningLine"), "Listening on port 50999");
  EXPECT_EQ(lineText(w, "busyPortLine"), "Port 50808 was busy — dial 50999 by IP");
  EXPECT_EQ(lineText(w, "legacyPhoneLine"), "Old phone is too old to pair — update Quillora on it");
  EXPECT_TRUE(child(w, "legacyPhoneHint")->isVisible());
  EXPECT_EQ(lineText(w, "walkAwayLine"), "Walk-away lock: locked");
  EXPECT_EQ(child(w, "walkAwayLineSymbol")->property("name").toString(), "lock.fill");
  EXPECT_EQ(lineText(w, "castButton"), "Casting to Den TV — Stop");
  EXPECT_EQ(lineText(w, "lastLine"), "Last: typed 4 keys");
  EXPECT_GT(w->height(), shortHeight) << "the window grows with its lines";
  QQuickItem* secondary = child(w, "permissionsSecondary");
  EXPECT_FALSE(primary->isVisible());
  ASSERT_TRUE(secondary->isVisible());
  EXPECT_EQ(secondary->property("text").toString(), "Check permissions…");
  EXPECT_EQ(pixelAt(image, secondary, QPointF(4, 13)).rgb(), HostDeck::surface);
  // The amber triangle of the busy-port line is drawn, not left to an icon theme.
  QQuickItem* triangle = child(w, "busyPortLineSymbol");
  // Sampled a little left of the middle and just above the base, where the filled triangle is
  // wide, so the point meets solid amber and not the mark in its centre.
  const QColor ink = pixelAt(image, triangle, QPointF(triangle->width() / 2 - 3, triangle->height() - 3));
  EXPECT_EQ(ink.rgb(), HostDeck::statusAmber);

  // The way back: 50808 is not a busy-port case, and empty optionals take their lines away. The
  // texts are read with no new frame in between, so they must follow the setters at once.
  state.setListenPort(50808);
  state.setLegacyPhoneName(std::nullopt);
  state.setCastTargetName(std::nullopt);
  EXPECT_EQ(lineText(w, "busyPortLine"), "");
  EXPECT_EQ(lineText(w, "legacyPhoneLine"), "");
  EXPECT_FALSE(child(w, "castButton")->isVisible());
}

// Phone rows come from the identity store; Remove and Remove all change the store and the rows at once.
TEST_F(MenuWindowTest, PairedPhonesAreListedAndForgotten) {
  Identity identity(dir.file("store"));
  // The phones are stored before the menu exists, so its first listing has to come from the store.
  // "iOS" on the third is deliberate input for the exact platform match: it shows the general
  // phone symbol.
  identity.remember(pairedPhone("dev-a", "Ana’s iPhone", "ios"));
  identity.remember(pairedPhone("dev-b", "Pixel", "android"));
  identity.remember(pairedPhone("dev-c", "Spare", "iOS"));
  int reviews = 0;
  MenuViewModel::Hooks hooks;
  hooks.reviewStaleCopies = [&] { ++reviews; };
  MenuViewModel menu(state, identity, paired, hooks);
  auto shell = open(menu);
  QQuickWindow* w = shell->menuWindow();
  ASSERT_TRUE(w);
  // One showing, one review. The count is checked again after the window is closed and reopened,
  // where it must be 2.
  EXPECT_EQ(reviews, 1) << "the stale-copy review runs when the menu appears";
  QQuickItem* column = w->contentItem();
  w->grabWindow();
  EXPECT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana’s iPhone", "Pixel", "Spare"}));
  EXPECT_EQ(visibleTexts(column, "phoneSymbol", "name"), (QStringList{"iphone", "candybarphone", "candybarphone"}));
  EXPECT_FALSE(child(w, "noPhonesLine")->isVisible());
  EXPECT_TRUE(child(w, "removeAllButton")->isVisible());

  // All three rows use the same object name, so they are collected in order and picked by index;
  // index 1 is "Pixel".
  auto rows = itemsNamed(column, "removeButton");
  ASSERT_EQ(rows.size(), 3);
  // Emits the button's signal directly, with no pointer involved. On the same thread the handlers
  // have run when the call returns. The removed row's item may be gone afterwards, so the rows are
  // looked up anew rather than reused.
  QMetaObject::invokeMethod(rows[1], "clicked");
  w->grabWindow();
  EXPECT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana’s iPhone", "Spare"}));
  // The store itself shrank, not just the view, and kept its order: dev-c moved up from index 2 to
  // index 1.
  ASSERT_EQ(identity.devices().size(), 2);
  EXPECT_EQ(identity.devices()[1].dev, "dev-c");

  // A phone paired while the menu was closed shows when it opens again.
  w->close();
  // Changes the store while the window is hidden; the show that follows must bring in the new
  // phone, after the ones already there.
  identity.remember(pairedPhone("dev-d", "New", "ios"));
  w->show();
  w->grabWindow();
  EXPECT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana’s iPhone", "Spare", "New"}));
  EXPECT_EQ(reviews, 2);

  // With the last phone gone the menu returns to its empty form: the "no phones" line comes back
  // and Remove all hides itself.
  QMetaObject::invokeMethod(child(w, "removeAllButton"), "clicked");
  w->grabWindow();
  EXPECT_TRUE(identity.devices().isEmpty());
  EXPECT_TRUE(visibleTexts(column, "phoneName").isEmpty());
  EXPECT_TRUE(child(w, "noPhonesLine")->isVisible());
  EXPECT_FALSE(child(w, "removeAllButton")->isVisible());
}

// Remove and Remove all that cannot be saved take nothing off the menu, since nothing left the disk: the
// rows stay (they would come back at the next start) and the log says why.
TEST_F(MenuWindowTest, RemovalsThatCannotBeSavedKeepThePhonesListed) {
  const struct {
    const char* name;
    bool fullDisk;  // else a directory takes devices.json's place
    const char* why;
  } cases[] = {
      {"a directory at devices.json", false, "devices.json could not be written (Is a directory)"},
      // Last: it needs root for its disk, and skips the test without it.
      {"full disk", true, "devices.json could not be written (No space left on device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before everything that uses the disk, so it is destroyed last, after the identity
    // whose store lives on it.
    std::unique_ptr<SmallTmpfs> fs;
    QString store = dir.file(QStringLiteral("store-%1").arg(c.fullDisk));
    if (c.fullDisk) {
      fs = std::make_unique<SmallTmpfs>(dir.file(QStringLiteral("fs")), 1 << 20);
      if (!fs->ok()) GTEST_SKIP() << "the other case passed; no small disk to fill: " << fs->error().toStdString();
      store = fs->path() + QStringLiteral("/store");
    }
    Identity identity(store);
    // Both phones must be safely saved first; the write is made impossible only later, so that the
    // removal is the step that fails and not the setup.
    ASSERT_TRUE(identity.remember(pairedPhone("dev-a", "Ana", "ios")));
    ASSERT_TRUE(identity.remember(pairedPhone("dev-b", "Pixel", "android")));
    MenuViewModel menu(state, identity, paired, {});
    auto shell = open(menu);
    QQuickWindow* w = shell->menuWindow();
    ASSERT_TRUE(w);
    QQuickItem* column = w->contentItem();
    w->grabWindow();
    ASSERT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana", "Pixel"}));
    if (fs) {
      // Filled after the window has opened and listed its phones, so the only write left to fail
      // is the one a removal makes.
      ASSERT_TRUE(fs->fill());
    } else {
      ASSERT_TRUE(QFile::remove(store + QStringLiteral("/devices.json")));
      // Puts a directory at the file's path, so writing there fails with "Is a directory". The
      // folder inside keeps it from being empty, so it cannot be cleared away with a plain rmdir
      // either.
      ASSERT_TRUE(QDir().mkpath(store + QStringLiteral("/devices.json/inside")));
    }

    auto rows = itemsNamed(column, "removeButton");
    ASSERT_EQ(rows.size(), 2);
    QMetaObject::invokeMethod(rows[1], "clicked");
    w->grabWindow();
    // The same names in the same order: a failed removal may neither drop the row nor move it.
    EXPECT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana", "Pixel"}));
    QMetaObject::invokeMethod(child(w, "removeAllButton"), "clicked");
    w->grabWindow();
    EXPECT_EQ(visibleTexts(column, "phoneName"), (QStringList{"Ana", "Pixel"}));
    EXPECT_TRUE(child(w, "removeAllButton")->isVisible());
    // The list in memory must agree with the disk too, or the next successful save would quietly
    // lose the phones.
    EXPECT_EQ(identity.devices().size(), 2);

    // The log file is shared by both cases, so the second one also sees the first one's lines. The
    // reason is part of the expected text, which keeps an earlier line from satisfying a later
    // case.
    const QString said = hostLogText(dir.file("host.log"));
    EXPECT_TRUE(said.contains(QStringLiteral("QL1: could not remove paired device Pixel — ") + QLatin1String(c.why)))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("QL1: could not remove all paired devices — ") + QLatin1String(c.why)));
    // No success may be reported for a removal that did not happen, in either case.
    EXPECT_FALSE(said.contains(QStringLiteral("QL1: removed")));
    w->close();
    shell.reset();
    if (fs) fs->unfill();
  }
}

// The toggle shows what the login item is, and springs back when a change does not take.
TEST_F(MenuWindowTest, StartAtLoginKeepsOnlyChangesThatTook) {
  Identity identity(dir.file("store"));
  // A login item in two flags: "enabled" is what it is now, "accept" whether a change takes. A
  // refused change returns false and leaves "enabled" alone, as a real failure would.
  bool enabled = false, accept = false;
  std::vector<bool> asked;
  MenuViewModel::Hooks hooks;
  hooks.readStartsAtLogin = [&] { return enabled; };
  hooks.setStartsAtLogin = [&](bool on) {
    asked.push_back(on);
    if (accept) enabled = on;
    return accept;
  };
  MenuViewModel menu(state, identity, paired, hooks);
  auto shell = open(menu);
  QQuickWindow* w = shell->menuWindow();
  QQuickItem* toggle = child(w, "loginToggle");
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->property("checked").toBool());

  // Stands for the user flipping the switch on. The hook is asked once with true, refuses, and the
  // switch must show the unchanged false, not the position asked for.
  QMetaObject::invokeMethod(toggle, "toggled", Q_ARG(bool, true));
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(toggle->property("checked").toBool()) << "a failed change springs back";

  // The same flip again, now accepted: "enabled" becomes true, the hook reports success, and the
  // switch stays on.
  accept = true;
  QMetaObject::invokeMethod(toggle, "toggled", Q_ARG(bool, true));
  EXPECT_TRUE(toggle->property("checked").toBool());
  QImage image = w->grabWindow();
  EXPECT_EQ(pixelAt(image, child(w, "loginToggleBox"), QPointF(1, 7)).rgb(), HostDeck::accentFill);

  // Changed behind the menu's back (another tool removed the entry): re-read each time it opens.
  enabled = false;
  // Nothing announces the outside change, so the switch can only learn of it when the window is
  // shown again.
  w->close();
  w->show();
  EXPECT_FALSE(toggle->property("checked").toBool());
}

// Each button reaches its action; a hook the composition did not supply says so in the log.
TEST_F(MenuWindowTest, ButtonsReachTheirActions) {
  Identity identity(dir.file("store"));
  // Counts calls by the name each hook reports, so a button wired to the wrong action shows up
  // under another key.
  std::map<QString, int> pressed;
  MenuViewModel::Hooks hooks = recordingHooks([&pressed](const QString& what) { ++pressed[what]; });
  // Not supplied: the menu says so.
  hooks.uninstall = nullptr;
  // Start at login has two hooks, one to read and one to change; both are withdrawn, so the switch
  // must read as off and a flip must end in the log.
  hooks.openPermissions = nullptr;
  hooks.readStartsAtLogin = nullptr;
  hooks.setStartsAtLogin = nullptr;
  MenuViewModel menu(state, identity, paired, hooks);
  // The cast button shows only with a target, so one is set before the window opens.
  state.setCastTargetName(QStringLiteral("Den TV"));
  auto shell = open(menu);
  QQuickWindow* w = shell->menuWindow();
  const std::pair<const char*, const char*> buttons[] = {{"resetButton", "resetPermissions"},
                                                         {"recheckButton", "recheckPermissions"},
                                                         {"pairButton", "pair"},
                                                         {"castButton", "stopCast"},
                                                         {"activityButton", "showActivity"},
                                                         {"aboutButton", "showAbout"},
                                                         {"updatesButton", "checkForUpdates"},
                                                         {"quitButton", "quit"}};
  for (const auto& [button, action] : buttons) {
    QQuickItem* b = child(w, button);
    ASSERT_TRUE(b) << button;
    QMetaObject::invokeMethod(b, "clicked");
    // Looking up a name that was never reported adds it with 0, so a dead button fails here with a
    // count of 0 instead of 1.
    EXPECT_EQ(pressed[QString::fromLatin1(action)], 1) << button;
  }
  // An action that no button in the table names would add one key more than the table has rows.
  EXPECT_EQ(pressed.size(), std::size(buttons)) << "each button reaches only its own action";

  // Three presses without a hook behind them. Each must be survived and leave a line naming what
  // was not supplied. The filled permissions button is the one showing, since no grant is set.
  QMetaObject::invokeMethod(child(w, "uninstallButton"), "clicked");
  QMetaObject::invokeMethod(child(w, "permissionsPrimary"), "clicked");
  QMetaObject::invokeMethod(child(w, "loginToggle"), "toggled", Q_ARG(bool, true));
  const QString log = hostLogText(dir.file("host.log"));
  EXPECT_TRUE(log.contains("menu: no hook supplied for the uninstaller")) << log.toStdString();
  EXPECT_TRUE(log.contains("menu: no hook supplied for the permission wizard"));
  EXPECT_TRUE(log.contains("menu: no hook supplied for start at login"));
  EXPECT_FALSE(child(w, "loginToggle")->property("checked").toBool());
}

// Opened from the tray icon it behaves as a menu: frameless, in front, gone once focus goes elsewhere.
TEST_F(MenuWindowTest, FromTheTrayItClosesWhenItLosesFocus) {
  Identity identity(dir.file("store"));
  MenuViewModel menu(state, identity, paired, {});
  // Built directly because the shared helper starts the shell without a tray; here it starts with
  // one, and the window must wait to be asked for.
  TrayShell tray(TrayShell::Actions{[] {}, [] {}, [] {}, [] {}}, menu);
  tray.start(true);
  EXPECT_FALSE(tray.menuWindow()) << "not before the icon is clicked";
  tray.openMenuWindow();
  QQuickWindow* w = tray.menuWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->flags().testFlag(Qt::FramelessWindowHint));
  // The mask strips the hint flags such as frameless and leaves the window type, which must not be
  // a popup.
  EXPECT_NE(w->flags() & Qt::WindowType_Mask, Qt::Popup);
  // The window has to hold the focus before it can lose it; without this wait the closing below
  // could not be put down to the focus change.
  ASSERT_TRUE(waitActive(w));
  QWindow other;
  other.show();
  other.requestActivate();
  // Waits for the other window's activation to take effect and stops as soon as the menu hides. At
  // most 50 rounds, so a menu that stays open fails instead of hanging.
  for (int i = 0; i < 50 && w->isVisible(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(w->isVisible());
  tray.openMenuWindow();
  // Losing focus hides the window and does not destroy it, which is also why the pointer taken
  // earlier may still be used here.
  EXPECT_EQ(tray.menuWindow(), w) << "the same window comes back";
  EXPECT_TRUE(w->isVisible());
}

// The welcome window's rows, words and primary button over the three states of the grants.
TEST_F(MenuWindowTest, WelcomeShowsTheGrantsLive) {
  struct Case {
    bool accessibility, screen;
    const char *accessibilityWord, *screenWord, *primary;
  };
  // Each grant drives its own row, while the button's label needs both: one "Allowed" still leaves
  // "Set them up".
  const Case cases[] = {{false, false, "Not yet", "Not yet", "Set them up"},
                        {true, false, "Allowed", "Not yet", "Set them up"},
                        {false, true, "Not yet", "Allowed", "Set them up"},
                        {true, true, "Allowed", "Allowed", "Check permissions"}};
  int wizard = 0;
  WelcomeWindow::show(state, [&] { ++wizard; });
  QQuickWindow* w = WelcomeWindow::window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "Welcome to Quillora Host");
  EXPECT_EQ(w->width(), 500);
  EXPECT_TRUE(DockPresence::inTaskBar());
  // All rows run through the one open window, so words, symbols and colours have to change in
  // place. The image is taken after both setters, since an older one would show the previous row's
  // state.
  for (const Case& c : cases) {
    state.setAccessibilityTrusted(c.accessibility);
    state.setScreenRecordingTrusted(c.screen);
    const QImage image = w->grabWindow();
    EXPECT_EQ(child(w, "accessibilityRowWord")->property("text").toString(), c.accessibilityWord);
    EXPECT_EQ(child(w, "screenRowWord")->property("text").toString(), c.screenWord);
    EXPECT_EQ(child(w, "accessibilityRowSymbol")->property("name").toString(),
              c.accessibility ? "checkmark.seal.fill" : "circle.dashed");
    EXPECT_EQ(child(w, "screenRowSymbol")->property("name").toString(),
              c.screen ? "checkmark.seal.fill" : "circle.dashed");
    QQuickItem* word = child(w, "screenRowWord");
    EXPECT_EQ(word->property("color").value<QColor>().rgb(), c.screen ? HostDeck::statusGreen : HostDeck::sublegend);
    QQuickItem* primary = child(w, "setUpButton");
    EXPECT_EQ(primary->property("text").toString(), c.primary);
    // The width stays the same although the label changes from "Set them up" to "Check
    // permissions".
    EXPECT_EQ(primary->width(), 190);
    EXPECT_EQ(pixelAt(image, primary, QPointF(4, 14)).rgb(), HostDeck::accentFill);
  }

  QMetaObject::invokeMethod(child(w, "laterButton"), "clicked");
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(wizard, 0) << "Later opens nothing";
  // Leaving the task bar is checked after the clock's waiting work has run, not straight after the
  // close.
  clock.clock.runPending();
  EXPECT_FALSE(DockPresence::inTaskBar());

  // Qt holds back deletions requested with deleteLater until control returns to an event loop, and
  // a test body does not return to one, so they are asked for by type. After this the old pointer
  // must not be used; the second showing fetches a new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(WelcomeWindow::window()) << "gone once closed";

  WelcomeWindow::show(state, [&] { ++wizard; });
  w = WelcomeWindow::window();
  ASSERT_TRUE(w);
  // The other way out: the window closes and the action runs exactly once.
  QMetaObject::invokeMethod(child(w, "setUpButton"), "clicked");
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(wizard, 1);
}

// The welcome window's hint says where the menu is: the tray icon, or the menu window standing in for a
// tray that does not run; it follows the tray while the window is open.
TEST_F(MenuWindowTest, WelcomeSaysWhereTheMenuIs) {
  Identity identity(dir.file("store"));
  MenuViewModel menu(state, identity, paired, {});
  auto shell = open(menu);
  ASSERT_TRUE(shell->menuWindow());
  // The shell is handed over so that the window can follow whether a tray is there. It is still
  // alive when the window is closed at the end of the test.
  WelcomeWindow::show(state, {}, shell.get());
  QQuickWindow* w = WelcomeWindow::window();
  ASSERT_TRUE(w);
  const QString inTray = WelcomeViewModel::menuHint(true);
  const QString inWindow = WelcomeViewModel::menuHint(false);
  EXPECT_TRUE(inTray.startsWith("Look for the keyboard icon in the tray")) << inTray.toStdString();
  // The hint must quote the menu window's actual title in curly quotes, so renaming that window
  // without its hint fails here.
  EXPECT_TRUE(inWindow.contains(QStringLiteral("\u201C") + shell->menuWindow()->title() + QStringLiteral("\u201D")))
      << inWindow.toStdString();
  EXPECT_FALSE(inWindow.contains("tray,")) << "no icon to look for";
  EXPECT_EQ(child(w, "menuHint")->property("text").toString(), inWindow);
  EXPECT_FALSE(child(w, "whereItLives")->property("text").toString().contains("tray"));
  // The switch is made with the window open and then undone, so both texts must follow in either
  // direction without reopening.
  shell->setTrayAvailable(true);
  EXPECT_EQ(child(w, "menuHint")->property("text").toString(), inTray);
  EXPECT_TRUE(child(w, "whereItLives")->property("text").toString().contains("tray"));
  shell->setTrayAvailable(false);
  EXPECT_EQ(child(w, "menuHint")->property("text").toString(), inWindow);
  w->close();
}

// The menu and the welcome window name this desktop's grants as the wizard does, and none of their texts,
// over either state of the grants, speaks of another platform's settings, menu bar or dock.
TEST_F(MenuWindowTest, TextsSpeakOfThisDesktop) {
  // Word boundaries keep "Mac" and "Dock" from matching inside longer words such as "Machine"; the
  // other phrases match anywhere. Case counts throughout.
  const QRegularExpression foreign(
      QStringLiteral(R"(\bMac\b|macOS|\bDock\b|System Settings|menu bar|Accessibility|Screen Recording)"));
  Identity identity(dir.file("store"));
  identity.remember(pairedPhone("dev-a", "Ana", "ios"));
  MenuViewModel menu(state, identity, paired, {});
  // Brings out the optional lines (busy port, old phone, cast), so that their texts are searched
  // as well.
  state.setListening(true);
  state.setListenPort(50999);
  state.setLegacyPhoneName(QStringLiteral("Old phone"));
  state.setCastTargetName(QStringLiteral("Den TV"));
  auto shell = open(menu);
  WelcomeWindow::show(state, {});
  QQuickWindow* welcome = WelcomeWindow::window();
  ASSERT_TRUE(shell->menuWindow());
  ASSERT_TRUE(welcome);
  // The grants switch labels and words in both windows, so each state has to be read separately.
  for (const bool granted : {false, true}) {
    state.setAccessibilityTrusted(granted);
    state.setScreenRecordingTrusted(granted);
    for (QQuickWindow* w : {shell->menuWindow(), welcome}) {
      w->grabWindow();
      // The title belongs to the window and is not an item in its tree, so it is added to the list
      // here.
      const QStringList texts = allTexts(w->contentItem()) << w->title();
      // Without a minimum, a walk that found no texts would pass the search below with nothing
      // checked.
      EXPECT_GT(texts.size(), 10) << w->objectName().toStdString();
      for (const QString& t : texts) EXPECT_FALSE(t.contains(foreign)) << t.toStdString();
    }
  }
  const std::pair<const char*, const PermissionStep&> rows[] = {
      {"accessibilityRow", PermissionStep::all(platform::GrantWay::xtest)[0]},
      {"screenRow", PermissionStep::all(platform::GrantWay::xtest)[1]}};
  // Row titles are compared with the wizard's own steps, input first and screen second, so the two
  // places cannot drift apart in wording.
  for (const auto& [row, step] : rows) EXPECT_EQ(child(welcome, row)->property("title").toString(), step.title) << row;
  EXPECT_TRUE(allTexts(welcome->contentItem()).contains(GrantTexts::note(platform::GrantWay::xtest)));
}

// "Check for updates…" where nothing opens web pages (no xdg-open): the menu and the log say where the page
// is; where the page opened, neither says anything.
TEST_F(MenuWindowTest, UpdatesThatCannotOpenThePageSaySoInTheMenuAndTheLog) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    Identity identity(dir.file("store"));
    QStringList asked;
    MenuViewModel::Hooks hooks = recordingHooks([](const QString&) {});
    // Replaces the recording hook, which always reports success, with one that keeps the address
    // and answers as the round demands.
    hooks.openUrl = [&](const QString& url) {
      asked << url;
      return opens;
    };
    MenuViewModel menu(state, identity, paired, hooks);
    auto shell = open(menu);
    QQuickWindow* w = shell->menuWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(lineText(w, "updatesNote"), QString()) << "nothing before the press";
    // The log keeps growing over both rounds, so its length before the press is remembered and
    // only what came after it is judged.
    const QString logBefore = hostLogText(dir.file("host.log"));
    QMetaObject::invokeMethod(child(w, "updatesButton"), "clicked");
    // Exactly one request, for the download page itself.
    EXPECT_EQ(asked, QStringList{HostUpdate::downloadPage});
    const QString note = lineText(w, "updatesNote");
    const QString logged = hostLogText(dir.file("host.log")).mid(logBefore.size());
    if (opens) {
      EXPECT_EQ(note, QString());
      EXPECT_FALSE(logged.contains(QStringLiteral("updates:"))) << logged.toStdString();
    } else {
      EXPECT_TRUE(note.contains(HostUpdate::downloadPage)) << note.toStdString();
      EXPECT_TRUE(note.contains(QStringLiteral("xdg-open is not installed"))) << note.toStdString();
      EXPECT_TRUE(logged.contains(QStringLiteral("updates: could not open the download page %1: xdg-open is not "
                                                 "installed")
                                      .arg(HostUpdate::downloadPage)))
          << logged.toStdString();
    }
    w->close();
  }
}

// On the first run the welcome window itself opens 0.8 s after the tray appears, and only then.
TEST_F(MenuWindowTest, FirstRunOpensTheWelcomeWindowAfterTheDelay) {
  // A settings file in the test's own folder, so no earlier run has left its mark in it.
  QSettings settings(dir.file("host.conf"), QSettings::IniFormat);
  FirstAppearance check({[&] { WelcomeWindow::show(state, {}); }, [] {}});
  check.run(settings, false);
  // The two steps straddle the delay: 0.79 s is just short of 0.8 s, and 0.02 s more makes 0.81 s.
  // Before that, a window that does not exist and one that is not visible are both accepted.
  clock.clock.advanceSeconds(0.79);
  EXPECT_TRUE(!WelcomeWindow::window() || !WelcomeWindow::window()->isVisible());
  clock.clock.advanceSeconds(0.02);
  ASSERT_TRUE(WelcomeWindow::window());
  EXPECT_TRUE(WelcomeWindow::window()->isVisible());
  // The window was shown with an empty action, so pressing the button must leave a line in the log
  // instead of calling nothing.
  QMetaObject::invokeMethod(child(WelcomeWindow::window(), "setUpButton"), "clicked");
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("welcome: no hook supplied for the permission wizard"));
}

}  // namespace
