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

}  // namespace
