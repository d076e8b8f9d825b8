#include "desktop/injector.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <climits>
#include <string>

#include "platform/displays.h"
#include "support/xvfb.h"
#include "desktop/x_observer.h"

#include <X11/extensions/XTest.h>

using platform::MouseEventType;

namespace {

// Records every event as a line, e.g. "key 36 down 0x40000", "text hi", "mouse 6 b0 10,20 -".
class RecordingSink final : public platform::EventSink {
 public:
  std::vector<std::string> events;
  QPointF pointer{100, 100};

  static std::string flagsText(std::optional<uint32_t> f) {
    if (!f) return "-";
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", *f);
    return buf;
  }
  void postKey(uint16_t code, bool down, std::optional<uint32_t> flags) override {
    events.push_back("key " + std::to_string(code) + (down ? " down " : " up ") + flagsText(flags));
  }
  void postText(std::u16string_view units) override {
    events.push_back("text " + QString::fromUtf16(units.data(), qsizetype(units.size())).toStdString());
  }
  void postMouse(MouseEventType type, int button, QPointF at, std::optional<uint32_t> flags) override {
    events.push_back("mouse " + std::to_string(int(type)) + " b" + std::to_string(button) + " " +
                     std::to_string(int(at.x())) + "," + std::to_string(int(at.y())) + " " + flagsText(flags));
    if (type == MouseEventType::moved || type == MouseEventType::leftDragged || type == MouseEventType::rightDragged)
      pointer = at;
  }
  void postScroll(int32_t w1, int32_t w2, uint32_t flags) override {
    events.push_back("scroll " + std::to_string(w1) + " " + std::to_string(w2) + " " + flagsText(flags));
  }
  void postMediaKey(int32_t key, bool down) override {
    events.push_back("media " + std::to_string(key) + (down ? " down" : " up"));
  }
  std::optional<QPointF> pointerLocation() override { return pointer; }
  void warpPointer(QPointF to) override { pointer = to; }
  void settle() override {}
};

class FakeDisplays final : public platform::DisplaySource {
 public:
  std::vector<platform::Display> ds;
  std::vector<platform::Display> displays() override { return ds; }
  std::optional<QPointF> pointer() override { return std::nullopt; }
};

class InjectorLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.ds = {{1, QRect(0, 0, 1440, 900), true, "main"}};
    platform::setDisplaySourceForTesting(&fake);
  }
  void TearDown() override { platform::setDisplaySourceForTesting(nullptr); }
  FakeDisplays fake;
  RecordingSink sink;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(InjectorLogic, MessagesBecomeEvents) {
  struct Case {
    const char* name;
    std::function<void(Injector&)> act;
    Lines want;
  };
  const Case cases[] = {
      {"key types only its first character", [](Injector& i) { i.keyChar("ab", 0); }, {"text a"}},
      {"upper case without mods is a character, Shift dropped", [](Injector& i) { i.keyChar("A", 2); }, {"text A"}},
      {"upper case with Command presses the letter key with Shift",
       [](Injector& i) { i.keyChar("A", 8); },
       {"key 0 down 0x120000", "key 0 up 0x120000"}},
      {"accented letter with Command does nothing", [](Injector& i) { i.keyChar("é", 8); }, {}},
      {"accented letter alone is a character", [](Injector& i) { i.keyChar("é", 0); }, {"text é"}},
      {"line feed with Control presses Return with Control",
       [](Injector& i) { i.keyChar("\n", 1); },
       {"key 36 down 0x40000", "key 36 up 0x40000"}},
      {"named key with Option", [](Injector& i) { i.keyNamed("left", 4); }, {"key 123 down 0x80000", "key 123 up 0x80000"}},
      {"unknown named key does nothing", [](Injector& i) { i.keyNamed("Left", 0); }, {}},
      {"mod bit 3 does nothing", [](Injector& i) { i.modifier(3, true); }, {}},
      {"Command up while not held still posts its key-up", [](Injector& i) { i.modifier(8, false); }, {"key 55 up 0x0"}},
      {"held Shift rides on a named key",
       [](Injector& i) {
         i.modifier(2, true);
         i.keyNamed("tab", 0);
       },
       {"key 56 down 0x20000", "key 48 down 0x20000", "key 48 up 0x20000"}},
      {"text with del and nothing else",
       [](Injector& i) { i.text("", 3); },
       {"key 51 down 0x0", "key 51 up 0x0", "key 51 down 0x0", "key 51 up 0x0", "key 51 down 0x0", "key 51 up 0x0"}},
      {"text ignores held modifiers",
       [](Injector& i) {
         i.modifier(1, true);
         i.text("a\tb", 0);
       },
       {"key 59 down 0x40000", "text a", "key 48 down 0x0", "key 48 up 0x0", "text b"}},
      {"zoom out is capped at four presses",
       [](Injector& i) { i.zoom(-9); },
       {"key 27 down 0x100000", "key 27 up 0x100000", "key 27 down 0x100000", "key 27 up 0x100000",
        "key 27 down 0x100000", "key 27 up 0x100000", "key 27 down 0x100000", "key 27 up 0x100000"}},
      {"zoom 0 does nothing", [](Injector& i) { i.zoom(0); }, {}},
      {"zoom in carries held flags", [](Injector& i) {
         i.modifier(2, true);
         i.zoom(1);
       },
       {"key 56 down 0x20000", "key 24 down 0x120000", "key 24 up 0x120000"}},
      {"scroll", [](Injector& i) { i.scroll(0, -3); }, {"scroll -3 0 0x0"}},
      {"scroll is limited per wheel", [](Injector& i) { i.scroll(INT64_MIN, 5000000000LL); }, {"scroll 200 -200 0x0"}},
      {"button 7 is the left button", [](Injector& i) { i.mouseButtonMessage(7, true, 0); }, {"mouse 1 b0 100,100 0x0"}},
      {"right click with Shift",
       [](Injector& i) { i.mouseClick(1, 2); },
       {"mouse 3 b1 100,100 0x20000", "mouse 4 b1 100,100 0x20000"}},
      {"middle button keeps no state", [](Injector& i) {
         i.mouseButtonMessage(2, true, 0);
         i.mouseMove(1, 0);
       },
       {"mouse 25 b2 100,100 0x0", "mouse 5 b0 101,100 -"}},
      {"move while left is down is a drag", [](Injector& i) {
         i.mouseButtonMessage(0, true, 0);
         i.mouseMove(5, -5);
       },
       {"mouse 1 b0 100,100 0x0", "mouse 6 b0 105,95 -"}},
      {"move while right is down is a right drag", [](Injector& i) {
         i.mouseButtonMessage(1, true, 0);
         i.mouseMove(-1, 0);
       },
       {"mouse 3 b1 100,100 0x0", "mouse 7 b1 99,100 -"}},
      {"move past the display stops one point short of its edge",
       [](Injector& i) { i.mouseMove(INT64_MAX, INT64_MAX); },
       {"mouse 5 b0 1439,899 -"}},
      {"move past the origin stops at it", [](Injector& i) { i.mouseMove(INT64_MIN, -101); }, {"mouse 5 b0 0,0 -"}},
      {"media key", [](Injector& i) { i.consumer("playpause"); }, {"media 16 down", "media 16 up"}},
      {"unknown usage does nothing", [](Injector& i) { i.consumer("PlayPause"); }, {}},
      {"release all after Option and the left button",
       [](Injector& i) {
         i.modifier(4, true);
         i.mouseButtonMessage(0, true, 0);
         i.releaseAll();
       },
       {"key 58 down 0x80000", "mouse 1 b0 100,100 0x80000", "key 59 up 0x80000", "key 56 up 0x80000",
        "key 58 up 0x0", "mouse 2 b0 100,100 0x0"}},
      {"release all with nothing held posts nothing", [](Injector& i) { i.releaseAll(); }, {}},
  };
  for (const auto& c : cases) {
    RecordingSink s;
    Injector inj(&s);
    c.act(inj);
    EXPECT_EQ(s.events, c.want) << c.name;
  }
}

TEST_F(InjectorLogic, BackspacesAreBounded) {
  Injector inj(&sink);
  inj.text("x", INT64_MAX);
  ASSERT_EQ(sink.events.size(), size_t(2 * Injector::kMaxBackspaces + 1));
  EXPECT_EQ(sink.events.back(), "text x");
  sink.events.clear();
  inj.text("", -5);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(InjectorLogic, ReleaseAllClearsState) {
  Injector inj(&sink);
  inj.modifier(8, true);
  inj.modifier(1, true);
  inj.mouseButtonMessage(1, true, 0);
  inj.releaseAll();
  EXPECT_EQ(inj.heldFlags(), 0u);
  EXPECT_FALSE(inj.rightDown());
  sink.events.clear();
  inj.mouseMove(1, 1);  // no longer a drag
  EXPECT_EQ(sink.events, Lines{"mouse 5 b0 101,101 -"});
}

TEST(InjectorClamp, NearestPointOfTheDisplays) {
  // Left display 1280x1080 at the origin, right one 1280x1440 beside it: the area under the left one is
  // inside the root window but on no display.
  const std::vector<QRect> ds = {QRect(0, 0, 1280, 1080), QRect(1280, 0, 1280, 1440)};
  struct Case {
    QPointF in, want;
  };
  const Case cases[] = {
      {{100, 100}, {100, 100}},      // inside: unchanged, also fractional points
      {{1279.5, 5}, {1279.5, 5}},
      {{100, 1200}, {100, 1079}},    // below the left display
      {{100, 5000}, {1280, 1439}},   // ... but far below it the right display is nearer
      {{1250, 1300}, {1280, 1300}},  // off-display corner: the right display is nearer
      {{9000, -50}, {2559, 0}},
      {{-1e300, 1e300}, {0, 1079}},  // ties go to the first display
  };
  for (const auto& c : cases) EXPECT_EQ(Injector::clamp(c.in, ds), c.want) << c.in.x() << "," << c.in.y();
  EXPECT_EQ(Injector::clamp({-5, -5}, {}), QPointF(-5, -5));
}

// ---- Against a real X server: what an X client receives ----

namespace {

class InjectorX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(observer.ok());
    // This thread's display connection may still point at the server of an earlier test in this process;
    // the first query finds it gone, the next one reconnects.
    platform::displays();
    sink = platform::makeLiveEventSink();
    injector = std::make_unique<Injector>(sink.get());
  }
  // Every event the sink posted has been processed by the server and read by the observer.
  void barrier() {
    sink->pointerLocation();  // a round trip on the sink's connection
    observer.drain();
  }
  XvfbServer x{QStringLiteral("2560x1440x24")};
  XObserver observer;
  std::unique_ptr<platform::EventSink> sink;
  std::unique_ptr<Injector> injector;
};

bool anyPressWith(const std::vector<ObservedKey>& keys, unsigned mask) {
  for (const auto& k : keys)
    if (k.press && (k.state & mask)) return true;
  return false;
}

std::vector<unsigned long> pressedKeysyms(const std::vector<ObservedKey>& keys) {
  std::vector<unsigned long> out;
  for (const auto& k : keys)
    if (k.press) out.push_back(k.keysym);
  return out;
}

}  // namespace

TEST_F(InjectorX11, MixedScriptTextArrivesExactlyEveryTime) {
  const QString text = QString::fromUtf8("héllo 😀 Ж\n");
  QString want;
  for (int i = 0; i < 10; ++i) {
    injector->text(text, 0);
    want += text;
  }
  EXPECT_TRUE(observer.waitFor([&] { return observer.typed().size() >= want.size(); }));
  barrier();
  EXPECT_EQ(observer.typed(), want);
  // The newline came as Return.
  auto keys = pressedKeysyms(observer.keys());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_Return), 10);
}

TEST_F(InjectorX11, LongTextThroughTheSpareKeycodes) {
  // A long text whose characters outside the keymap fill the spare keycodes: each one keeps its keycode
  // once mapped, so nothing is remapped under a client that is still reading.
  QString text;
  for (int i = 0; i < 300; ++i) {
    text += QChar(char16_t(0x0410 + (i * 7) % 12));  // Cyrillic
    if (i % 3 == 0) text += QChar(char16_t('a' + i % 26));
    if (i % 5 == 0) text += QChar(char16_t(0x3b1 + i % 4));  // Greek
  }
  injector->text(text, 0);
  barrier();
  EXPECT_EQ(observer.typed().toStdString(), text.toStdString());
}

TEST_F(InjectorX11, TextWhileControlIsHeldCarriesNoControl) {
  injector->modifier(1, true);
  injector->text("ab", 0);
  barrier();
  EXPECT_EQ(observer.typed(), "ab");
  EXPECT_FALSE(anyPressWith(observer.keys(), ControlMask));
  // The held Control is back after the text: a key now is a shortcut.
  observer.clear();
  injector->keyChar("c", 0);
  barrier();
  auto keys = observer.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(anyPressWith(keys, ControlMask));
  injector->modifier(1, false);
}

TEST_F(InjectorX11, CommandShortcutsArriveAsControl) {
  injector->keyNamed("left", 8);
  injector->zoom(2);
  injector->keyChar("!", 8);
  barrier();
  std::vector<std::pair<unsigned long, bool>> got;  // keysym, Control held, for the non-modifier presses
  for (const auto& k : observer.keys())
    if (k.press && k.keysym != XK_Control_L && k.keysym != XK_Control_R && k.keysym != XK_Shift_L)
      got.push_back({k.keysym, (k.state & ControlMask) != 0});
  std::vector<std::pair<unsigned long, bool>> want = {
      {XK_Left, true}, {XK_equal, true}, {XK_equal, true}, {XK_exclam, true}};
  EXPECT_EQ(got, want);
  // Nothing stays pressed after the shortcuts.
  char keymap[32];
  ::Display* d = XOpenDisplay(nullptr);
  XQueryKeymap(d, keymap);
  XCloseDisplay(d);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char c) { return c == 0; }));
}

TEST_F(InjectorX11, MediaKeysArriveAsTheirKeysyms) {
  const std::pair<const char*, unsigned long> cases[] = {
      {"playpause", XF86XK_AudioPlay},        {"next", XF86XK_AudioNext},
      {"prev", XF86XK_AudioPrev},             {"mute", XF86XK_AudioMute},
      {"volup", XF86XK_AudioRaiseVolume},     {"voldown", XF86XK_AudioLowerVolume},
      {"brightup", XF86XK_MonBrightnessUp},   {"brightdown", XF86XK_MonBrightnessDown},
      {"ffwd", XF86XK_AudioForward},          {"rewind", XF86XK_AudioRewind},
  };
  std::vector<unsigned long> want;
  for (const auto& [usage, sym] : cases) {
    injector->consumer(usage);
    want.push_back(sym);
  }
  barrier();
  EXPECT_EQ(pressedKeysyms(observer.keys()), want);
}

TEST_F(InjectorX11, PointerStaysOnTheDisplaysAndDragsHoldTheButton) {
  // Left monitor 1280x1080, right monitor 1280x1440: below the left one is root window but no display.
  // L takes over the output, so the output's own whole-screen monitor goes away.
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "screen"}), 0);
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "R", "1280/338x1440/380+1280+0", "none"}), 0);
  ASSERT_EQ(platform::displays().size(), 2u);
  Injector inj(sink.get());  // reads the new layout
  sink->warpPointer({100, 1000});
  inj.mouseMove(0, 200);
  EXPECT_EQ(sink->pointerLocation(), QPointF(100, 1079));
  inj.mouseMove(100000, 100000);
  EXPECT_EQ(sink->pointerLocation(), QPointF(2559, 1439));
  inj.mouseMove(INT64_MIN, INT64_MIN);
  EXPECT_EQ(sink->pointerLocation(), QPointF(0, 0));

  barrier();
  observer.clear();
  inj.mouseButtonMessage(0, true, 0);
  inj.mouseMove(30, 40);
  inj.mouseButtonMessage(0, false, 0);
  inj.mouseMove(1, 1);
  barrier();
  auto buttons = observer.buttons();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_TRUE(buttons[0].press);
  EXPECT_EQ(buttons[0].button, 1u);
  auto motions = observer.motions();
  ASSERT_GE(motions.size(), 2u);
  EXPECT_EQ(motions.front().at, QPoint(30, 40));
  EXPECT_TRUE(motions.front().state & Button1Mask);
  EXPECT_EQ(motions.back().at, QPoint(31, 41));
  EXPECT_FALSE(motions.back().state & Button1Mask);
}

TEST_F(InjectorX11, ScrollClicksTheWheelButtons) {
  injector->scroll(2, -3);
  barrier();
  std::vector<unsigned> presses;
  for (const auto& b : observer.buttons())
    if (b.press) presses.push_back(b.button);
  EXPECT_EQ(presses, (std::vector<unsigned>{5, 5, 5, 6, 6}));  // down 3, left 2
}

TEST_F(InjectorX11, ReleaseAllLeavesNothingPressed) {
  injector->modifier(8, true);
  injector->mouseButtonMessage(0, true, 0);
  barrier();
  ::Display* d = XOpenDisplay(nullptr);
  auto state = [&] {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask;
  };
  EXPECT_TRUE(state() & ControlMask);  // Command is Control here
  EXPECT_TRUE(state() & Button1Mask);
  injector->releaseAll();
  barrier();
  EXPECT_EQ(state() & (ControlMask | ShiftMask | Mod1Mask | Button1Mask | Button3Mask), 0u);
  char keymap[32];
  XQueryKeymap(d, keymap);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char c) { return c == 0; }));
  XCloseDisplay(d);
}

TEST_F(InjectorLogic, DecodedMessagesReachTheirCases) {
  const std::pair<const char*, Lines> cases[] = {
      {R"({"t":"key","c":"xy","k":"tab"})", {"text x"}},
      {R"({"t":"key","k":"tab","mods":2})", {"key 48 down 0x20000", "key 48 up 0x20000"}},
      {R"({"t":"text","s":"hi","del":1})", {"key 51 down 0x0", "key 51 up 0x0", "text hi"}},
      {R"({"t":"mod","b":2,"down":true})", {"key 56 down 0x20000"}},
      {R"({"t":"mm","dx":4,"dy":-2})", {"mouse 5 b0 104,98 -"}},
      {R"({"t":"mb","b":1,"down":1})", {"mouse 3 b1 100,100 0x0"}},
      {R"({"t":"mc","b":0,"mods":8})", {"mouse 1 b0 100,100 0x100000", "mouse 2 b0 100,100 0x100000"}},
      {R"({"t":"sc","dx":1,"dy":2})", {"scroll 2 1 0x0"}},
      {R"({"t":"zoom","d":1})", {"key 24 down 0x100000", "key 24 up 0x100000"}},
      {R"({"t":"cc","u":"mute"})", {"media 7 down", "media 7 up"}},
      {R"({"t":"ping"})", {}},
      {R"({"t":"edge.enter","from":"left","y":0.5})", {}},
  };
  for (const auto& [json, want] : cases) {
    auto ev = InputEvent::parse(QByteArray(json));
    ASSERT_TRUE(ev) << json;
    RecordingSink s;
    Injector inj(&s);
    inj.handle(*ev);
    EXPECT_EQ(s.events, want) << json;
  }
}

TEST_F(InjectorX11, TextIsExactWithCapsLockOn) {
  ::Display* d = XOpenDisplay(nullptr);
  KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock);
  XTestFakeKeyEvent(d, caps, True, CurrentTime);
  XTestFakeKeyEvent(d, caps, False, CurrentTime);
  XSync(d, False);
  const QString text = QString::fromUtf8("Hello Wörld Жж éÉ 9(");
  injector->text(text, 0);
  barrier();
  EXPECT_EQ(observer.typed(), text);
  // Caps Lock is on again afterwards.
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_TRUE(mask & LockMask);
  XTestFakeKeyEvent(d, caps, True, CurrentTime);
  XTestFakeKeyEvent(d, caps, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}
