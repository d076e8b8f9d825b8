// Every window of the host used from the keyboard alone: the first control has the focus when the window
// opens, Tab and Shift+Tab reach every control in reading order, the focused one shows the accent ring,
// Space and Return act as a click, and Escape closes the windows that have a Close or Later action.
#include <QAccessible>
#include <QMetaMethod>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "app/host_deck.h"
#include "app/permission_wizard.h"
#include "gui_app.h"
#include "protocol/pairing_code.h"
#include "window_set.h"

namespace {

// Counts the activations of one control, whatever its signal is called.
class Hits : public QObject {
  Q_OBJECT
 public:
  int count = 0;
 public slots:
  void hit() { ++count; }
};

// Through the window system's path, as a real key arrives: shortcuts first, then the focused item.
void key(QQuickWindow* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(w, Qt::Key(k), mods); }

bool hasMouseArea(QQuickItem* item) {
  for (QQuickItem* c : item->childItems()) {
    if (c->inherits("QQuickMouseArea") && c->isVisible() && c->isEnabled()) return true;
  }
  return false;
}

// The controls a pointer can use, in the window's item order (its reading order): anything that takes a
// click, except a text that only selects (the code, a log line).
void controls(QQuickItem* item, QList<QQuickItem*>& out) {
  for (QQuickItem* c : item->childItems()) {
    if (!c->isVisible()) continue;
    if (hasMouseArea(c) || c->activeFocusOnTab()) out << c;
    controls(c, out);
  }
}

// What a screen reader calls the control.
QString label(QQuickItem* item) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
  const QString name = a ? a->text(QAccessible::Name) : QString();
  return name.isEmpty() ? QStringLiteral("<unnamed %1>").arg(item->objectName()) : name;
}

QMetaMethod activation(QQuickItem* item) {
  const QMetaObject* mo = item->metaObject();
  for (const char* sig : {"clicked()", "toggled(bool)", "activated()"}) {
    const int i = mo->indexOfSignal(sig);
    if (i >= 0) return mo->method(i);
  }
  return {};
}

// The control that holds the focus: the focused item itself, or the list whose current row has it.
QQuickItem* focusedControl(QQuickWindow* w, const QList<QQuickItem*>& all) {
  for (QQuickItem* i = w->activeFocusItem(); i; i = i->parentItem()) {
    if (all.contains(i)) return i;
  }
  return nullptr;
}

class KeyboardTest : public GuiWindowTest {
 protected:
  void SetUp() override {
    GuiWindowTest::SetUp();
    // About's links open with the desktop's opener; here it opens nothing.
    qputenv("BROWSER", "true");
  }
};

TEST_F(KeyboardTest, EveryWindowWorksWithoutAPointer) {
  struct Case {
    const char* window;
    const char* first;  // the accessible name of the control that has the focus at opening
    bool escapeCloses;
  };
  const Case cases[] = {
      {"menu", "Check permissions…", true},
      {"welcome", "Check permissions", true},
      {"pairing", "Show a different code", true},
      {"wizard-input", "Show what to do", true},
      {"wizard-screen", "Show what to do", true},
      {"wizard-summary", "Done", true},
      {"wizard-restart", "Restart and finish", true},
      {"about", "Quillora", false},
      {"activity", "", false},
  };
  ASSERT_EQ(std::size(cases), size_t(WindowSet::names().size())) << "every window and page";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    std::unique_ptr<WindowSet> set;
    QPointer<QQuickWindow> w;
    // A window of its own for each part of the test: some actions close or replace it.
    auto openFresh = [&] {
      if (set) {
        set.reset();
        clock.clock.runPending();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
      set = std::make_unique<WindowSet>(dir.path());
      HostState& state = set->state;
      // Both grants in effect, so the windows open on their settled buttons; the wizard's pages without.
      const QString name = QString::fromLatin1(c.window);
      const bool wizardStep = name.startsWith("wizard-") && name != "wizard-summary";
      state.setAccessibilityTrusted(!wizardStep);
      state.setScreenRecordingTrusted(!wizardStep);
      state.setAccessibilityGranted(!wizardStep);
      state.setScreenGranted(!wizardStep);
      w = set->open(name);
      if (!w) return;
      w->requestActivate();
      QCoreApplication::processEvents();
      w->grabWindow();  // laid out
    };
    openFresh();
    ASSERT_TRUE(w);

    QList<QQuickItem*> all;
    controls(w->contentItem(), all);
    ASSERT_FALSE(all.isEmpty());
    QQuickItem* focused = focusedControl(w, all);
    ASSERT_TRUE(focused) << "no control has the focus";
    if (*c.first) {
      EXPECT_EQ(label(focused), c.first);
    }
    EXPECT_EQ(focused, all.first()) << "the first control has the focus";

    // Tab goes through every control in reading order and comes round; Shift+Tab goes back the same way.
    QStringList expected, forward, backward;
    for (QQuickItem* i : all) expected << label(i);
    for (int i = 0; i < all.size(); ++i) {
      forward << (focusedControl(w, all) ? label(focusedControl(w, all)) : QStringLiteral("<none>"));
      key(w, Qt::Key_Tab);
    }
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(focusedControl(w, all), all.first()) << "round to the first";
    for (int i = 0; i < all.size(); ++i) {
      key(w, Qt::Key_Backtab, Qt::ShiftModifier);
      backward.prepend(focusedControl(w, all) ? label(focusedControl(w, all)) : QStringLiteral("<none>"));
    }
    EXPECT_EQ(backward, expected);

    // The ring: 2 points outside the focused control's left edge, in the accent colour, only while focused.
    for (QQuickItem* control : all) {
      SCOPED_TRACE(label(control).toStdString());
      const QPointF beside(-2, control->height() / 2);
      if (control != all.first()) {
        const QImage before = w->grabWindow();
        EXPECT_NE(pixelAt(before, control, beside).rgb(), HostDeck::accent) << "no ring without the focus";
      }
      control->forceActiveFocus(Qt::TabFocusReason);
      EXPECT_EQ(pixelAt(w->grabWindow(), control, beside).rgb(), HostDeck::accent);
      all.first()->forceActiveFocus(Qt::TabFocusReason);
    }

    // Escape: the window's Close or Later action.
    int closeRequests = 0;
    if (PermissionWizardModel* m = PermissionWizard::modelOf(w))
      QObject::connect(m, &PermissionWizardModel::closeRequested, [&] { ++closeRequests; });
    key(w, Qt::Key_Escape);
    clock.clock.runPending();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const bool closed = !w || !w->isVisible() || closeRequests == 1;
    EXPECT_EQ(closed, c.escapeCloses);

    openFresh();
    ASSERT_TRUE(w);
    all.clear();
    controls(w->contentItem(), all);
    // Space acts as a click does, on every control; Return too (tried on the first, which stays).
    // Pressing one may take others away (a removed phone's row): each is held weakly.
    QList<QPointer<QQuickItem>> held(all.begin(), all.end());
    for (QQuickItem* control : held) {
      if (!control || !w || !control->isVisible() || !w->isVisible()) continue;
      const QMetaMethod signal = activation(control);
      if (!signal.isValid()) continue;  // a list takes the focus but has no action of its own
      SCOPED_TRACE(label(control).toStdString());
      Hits hits;
      QObject::connect(control, signal, &hits, hits.metaObject()->method(hits.metaObject()->indexOfSlot("hit()")));
      control->forceActiveFocus(Qt::TabFocusReason);
      key(w, Qt::Key_Space);
      EXPECT_EQ(hits.count, 1);
      if (control != all.first() || !w || !w->isVisible()) continue;
      control->forceActiveFocus(Qt::TabFocusReason);
      key(w, Qt::Key_Return);
      EXPECT_EQ(hits.count, 2);
    }
  }
}

}  // namespace

#include "keyboard_test.moc"
