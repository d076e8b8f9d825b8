// The live event sink's vocabulary against a real X server: each modifier of the set presses its own key
// and gives events its X modifier, each button is its X button, and held modifiers outlast events that
// needed others.
#include "platform/event_sink.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include "desktop/x_observer.h"
#include "support/xvfb.h"

namespace {

using platform::Button;
using platform::Modifiers;

class X11EventSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(observer.ok());
  }
  void barrier() {
    sink->pointerLocation();  // a round trip on the sink's connection
    observer.drain();
  }
  // The presses of the test's key (not the modifier keys) with the X modifier state of each.
  std::vector<unsigned> statesOfKey(unsigned long keysym) {
    std::vector<unsigned> out;
    for (const auto& k : observer.keys())
      if (k.press && k.keysym == keysym) out.push_back(k.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
    return out;
  }
  XvfbServer x;
  XObserver observer;
  std::unique_ptr<platform::EventSink> sink = platform::makeX11EventSink();
};

}  // namespace

TEST_F(X11EventSink, EachModifierPressesItsKeyAndGivesItsMask) {
  struct Case {
    Modifiers mods;
    unsigned long key;  // the modifier key pressed for it
    unsigned mask;
  };
  const Case cases[] = {
      {Modifiers::Shift, XK_Shift_L, ShiftMask},
      {Modifiers::Control, XK_Control_L, ControlMask},
      {Modifiers::Alt, XK_Alt_L, Mod1Mask},
      {Modifiers::Super, XK_Super_L, Mod4Mask},
      {Modifiers::RightControl, XK_Control_R, ControlMask},
  };
  for (const auto& c : cases) {
    observer.clear();
    sink->postKey(XK_Home, true, c.mods);
    sink->postKey(XK_Home, false, c.mods);
    sink->settle();
    barrier();
    std::vector<std::pair<unsigned long, bool>> keys;
    for (const auto& k : observer.keys()) keys.emplace_back(k.keysym, k.press);
    const std::vector<std::pair<unsigned long, bool>> want = {
        {c.key, true}, {XK_Home, true}, {XK_Home, false}, {c.key, false}};
    EXPECT_EQ(keys, want) << XKeysymToString(c.key);
    EXPECT_EQ(statesOfKey(XK_Home), std::vector<unsigned>{c.mask}) << XKeysymToString(c.key);
  }
}

TEST_F(X11EventSink, HeldModifiersComeBackAfterAnEventThatNeededOthers) {
  sink->holdModifiers(Modifiers::Super, true);
  sink->settle();
  sink->postKey(XK_End, true, Modifiers::Alt);  // exactly Alt: Super lifted for it
  sink->postKey(XK_End, false, Modifiers::Alt);
  sink->settle();
  sink->postKey(XK_Home, true, std::nullopt);  // as they are: Super is back
  sink->postKey(XK_Home, false, std::nullopt);
  sink->holdModifiers(Modifiers::Super, false);
  sink->settle();
  barrier();
  EXPECT_EQ(statesOfKey(XK_End), std::vector<unsigned>{Mod1Mask});
  EXPECT_EQ(statesOfKey(XK_Home), std::vector<unsigned>{Mod4Mask});
  char keymap[32];
  ::Display* d = XOpenDisplay(nullptr);
  XQueryKeymap(d, keymap);
  XCloseDisplay(d);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char c) { return c == 0; }));
}

TEST_F(X11EventSink, ButtonsAndWheelStepsAreTheirXButtons) {
  sink->warpPointer({40, 30});
  sink->movePointer({50, 60});
  for (Button b : {Button::left, Button::middle, Button::right}) {
    sink->postButton(b, true, Modifiers::Control);
    sink->postButton(b, false, Modifiers::Control);
  }
  sink->postWheel(1, -1, Modifiers{});
  sink->postWheel(-2, 1, Modifiers::Shift);
  sink->settle();
  barrier();
  std::vector<std::pair<unsigned, unsigned>> presses;  // button, Control/Shift in force
  for (const auto& b : observer.buttons())
    if (b.press) presses.emplace_back(b.button, b.state & (ControlMask | ShiftMask));
  const std::vector<std::pair<unsigned, unsigned>> want = {{1, ControlMask}, {2, ControlMask}, {3, ControlMask},
                                                           {4, 0},           {7, 0},           {5, ShiftMask},
                                                           {5, ShiftMask},   {6, ShiftMask}};
  EXPECT_EQ(presses, want);
  ASSERT_FALSE(observer.motions().empty());
  EXPECT_EQ(observer.motions().back().at, QPoint(50, 60));
}
