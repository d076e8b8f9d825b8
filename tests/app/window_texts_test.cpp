// No window promises what the host cannot do on this desktop: X11 has no switch for these grants, a reset
// changes nothing, a restart applies nothing a check would not see, and there is no menu bar.
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "gui_app.h"
#include "protocol/pairing_code.h"
#include "window_set.h"

namespace {

QStringList allTexts(QQuickItem* root) {
  QStringList out;
  for (QQuickItem* i : root->childItems()) {
    const QVariant text = i->property("text");
    if (text.typeId() == QMetaType::QString && !text.toString().isEmpty()) out << text.toString();
    out << allTexts(i);
  }
  return out;
}

class WindowTextsTest : public GuiWindowTest {};

TEST_F(WindowTextsTest, NothingUntrueOnThisDesktop) {
  const QRegularExpression untrue(
      QStringLiteral(R"(Waiting for the switch|Restart to apply|turn either permission off|in your desktop's settings|)"
                     R"(Reset Permissions in the menu|menu bar|\bMac\b|macOS|System Settings|\bDock\b)"),
      QRegularExpression::CaseInsensitiveOption);
  for (const QString& name : WindowSet::names()) {
    SCOPED_TRACE(name.toStdString());
    WindowSet set(dir.path());
    QQuickWindow* w = set.open(name);
    ASSERT_TRUE(w);
    w->grabWindow();
    // The pairing window's outcome cards too: every text of the window, shown or not.
    QStringList texts = allTexts(w->contentItem()) << w->title();
    if (name == QLatin1String("pairing")) {
      PairingCode& code = PairingCode::shared();
      code.setStatus(QStringLiteral("Pairing was cancelled on phone"));
      texts << allTexts(w->contentItem());
      code.noteSuccess(WindowSet::kPhone);
      texts << allTexts(w->contentItem());
      code.show();
    }
    EXPECT_GE(texts.size(), 2);
    for (const QString& t : texts) EXPECT_FALSE(t.contains(untrue)) << t.toStdString();
    w->close();
  }
}

// What the welcome window, the wizard's pages and the menu say of the grants follows the way the desktop grants
// them, as the phone's permission items do: each window says what is true there and nothing of another way.
TEST_F(WindowTextsTest, EachWayOfGrantingIsNamedAndNoOtherIs) {
  using platform::GrantWay;
  const QStringList windows{"welcome", "wizard-input", "wizard-screen", "menu"};
  const struct {
    GrantWay way;
    QStringList said;   // each in some window of the four
    QStringList never;  // in none of them
  } cases[] = {
      {GrantWay::xtest,
       {"Your X session grants these", "On X11 any program may post input", "XTest", "MIT-SHM",
        "keeps no per-app grant entries"},
       {"Remote desktop", "compositor", "X session instead", "a Wayland session does not"}},
      {GrantWay::portalConsent,
       {"grants these in its own “Remote desktop” dialog", "asks once and not again at later starts",
        "forgets the “Remote desktop” consent", "Input control: allow in “Remote desktop”"},
       {"X session", "On X11", "XTest", "MIT-SHM", "each time Quillora Host starts", "keeps no per-app grant entries",
        "compositor"}},
      {GrantWay::compositorGlobals,
       {"Your compositor offers these", "On this compositor any program of your session",
        "virtual keyboard and pointer", "keeps no per-app grant entries"},
       {"X session", "On X11", "XTest", "MIT-SHM", "Remote desktop"}},
      {GrantWay::none,
       {"its portal has no remote desktop", "Input control: not offered by this desktop",
        "need a desktop portal with remote desktop"},
       {"Your X session", "On X11", "XTest", "MIT-SHM", "“Remote desktop” dialog", "forgets"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.way));
    QStringList texts;
    for (const QString& name : windows) {
      WindowSet set(dir.path());
      set.way = c.way;
      QQuickWindow* w = set.open(name);
      ASSERT_TRUE(w) << name.toStdString();
      w->grabWindow();
      texts << allTexts(w->contentItem());
      w->close();
    }
    const QString all = texts.join(QLatin1Char('\n'));
    for (const QString& t : c.said) EXPECT_TRUE(all.contains(t)) << t.toStdString();
    for (const QString& t : c.never) EXPECT_FALSE(all.contains(t)) << t.toStdString() << "\n" << all.toStdString();
  }
}

// The wizard's summary points to the menu where it is: the tray, or the window standing in for one.
TEST_F(WindowTextsTest, TheSummaryPointsToTheMenuWhereItIs) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray);
    WindowSet set(dir.path());
    set.trayShown = tray;
    QQuickWindow* w = set.open(QStringLiteral("wizard-summary"));
    ASSERT_TRUE(w);
    w->grabWindow();
    const QString all = allTexts(w->contentItem()).join(QLatin1Char('\n'));
    EXPECT_EQ(all.contains(QStringLiteral("lives in the tray, at the edge of your panel")), tray) << all.toStdString();
    EXPECT_EQ(all.contains(QStringLiteral("No tray runs on this desktop")), !tray) << all.toStdString();
    w->close();
  }
}

}  // namespace
