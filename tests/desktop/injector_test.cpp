/*
 * Checks how Injector turns phone messages into input events, at two levels. The InjectorLogic
 * tests hand it a RecordingSink, which writes posted events down as lines of text, and a
 * FakeDisplays with a fixed layout, so exact event lists can be compared. The InjectorX11 tests
 * run it against an Xvfb server and read through an XObserver what another X client receives;
 * there barrier() has to come between injecting and comparing. The KeyTables tests cover the
 * lookups from phone names, characters and modifier bits to keysyms. Held modifiers, buttons and
 * the pointer position carry over from call to call, so a check that needs a fresh start makes a
 * new Injector or clears what was recorded.
 */
#include "desktop/injector.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <climits>
#include <string>

#include "desktop/key_tables.h"
#include "platform/desktop.h"
#include "platform/displays.h"
#include "support/xvfb.h"
#include "desktop/x_observer.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

using platform::Button;
using platform::Modifiers;

namespace {

// Every consumer usage of the phone and the media key it is here.
constexpr std::pair<const char*, unsigned long> kMediaUsages[] = {
    {"playpause", XF86XK_AudioPlay},      {"next", XF86XK_AudioNext},
    {"prev", XF86XK_AudioPrev},           {"mute", XF86XK_AudioMute},
    {"volup", XF86XK_AudioRaiseVolume},   {"voldown", XF86XK_AudioLowerVolume},
    {"brightup", XF86XK_MonBrightnessUp}, {"brightdown", XF86XK_MonBrightnessDown},
    {"ffwd", XF86XK_AudioForward},        {"rewind", XF86XK_AudioRewind},
};

// Keeps two cases apart that are easy to mix up: "-" means the event gave no modifiers at all,
// "none" means it asked explicitly for an empty set. The names come out in the order of the table
// below, not in the order the modifiers were pressed, so Command followed by Control still reads
// "Control+RightControl".
std::string modifiersText(std::optional<Modifiers> m) {
  if (!m) return "-";
  const std::pair<Modifiers, const char*> names[] = {{Modifiers::Shift, "Shift"},
                                                     {Modifiers::Control, "Control"},
                                                     {Modifiers::Alt, "Alt"},
                                                     {Modifiers::Super, "Super"},
                                                     {Modifiers::RightControl, "RightControl"}};
  std::string out;
  for (const auto& [mod, name] : names)
    if (any(*m & mod)) out += (out.empty() ? "" : "+") + std::string(name);
  // A value with no bit from the table also ends up here as "none".
  return out.empty() ? "none" : out;
}

// XKeysymToString returns null for a keysym it has no name for, and building a std::string from
// null is undefined, hence the "?".
std::string keysymText(platform::Keysym k) {
  const char* name = XKeysymToString(k);
  return name ? name : "?";
}

// Records every event as a line, e.g. "key Return down Control", "hold Shift down", "text hi",
// "move 10,20", "button left down none", "wheel -3 0 none".
class RecordingSink final : public platform::EventSink {
 public:
  std::vector<std::string> events;
  // The start position behind the expected moves: mouseMove(1, 0) from here must give "move
  // 101,100".
  QPointF pointer{100, 100};

  // The modifiers are written on the down and on the up line, so a release posted with a different
  // set than its press shows up in the comparison.
  void postKey(platform::Keysym key, bool down, std::optional<Modifiers> mods) override {
    events.push_back("key " + keysymText(key) + (down ? " down " : " up ") + modifiersText(mods));
  }
  void holdModifiers(Modifiers mods, bool down) override {
    events.push_back("hold " + modifiersText(mods) + (down ? " down" : " up"));
  }
  void postText(std::u16string_view units) override {
    events.push_back("text " + QString::fromUtf16(units.data(), qsizetype(units.size())).toStdString());
  }
  void movePointer(QPointF to) override {
    // The cast drops fractions, so the recorded line shows whole points only, while the stored
    // pointer keeps the exact value for the next pointerLocation().
    events.push_back("move " + std::to_string(int(to.x())) + "," + std::to_string(int(to.y())));
    // Moves have to accumulate as on a real desktop: the next relative move starts from what
    // pointerLocation() returns.
    pointer = to;
  }
  void postButton(Button b, bool down, std::optional<Modifiers> mods) override {
    // Any button other than left and middle is written as "right".
    const char* name = b == Button::left ? "left" : b == Button::middle ? "middle" : "right";
    events.push_back(std::string("button ") + name + (down ? " down " : " up ") + modifiersText(mods));
  }
  // The vertical amount comes first here, whereas Injector::scroll takes the horizontal one first:
  // scroll(2, 1) is recorded as "wheel 1 2". Positive values mean up and left.
  void postWheel(int32_t up, int32_t left, Modifiers mods) override {
    events.push_back("wheel " + std::to_string(up) + " " + std::to_string(left) + " " + modifiersText(mods));
  }
  std::optional<QPointF> pointerLocation() override { return pointer; }
  // A warp changes the position but leaves no line, so expected lists never mention one.
  void warpPointer(QPointF to) override { pointer = to; }
  void settle() override {}
};

// A display list the test sets directly. It reports no pointer, which leaves the sink's pointer as
// the only position in these tests.
class FakeDisplays final : public platform::DisplaySource {
 public:
  std::vector<platform::Display> ds;
  std::vector<platform::Display> displays() override { return ds; }
  std::optional<QPointF> pointer() override { return std::nullopt; }
};

class InjectorLogic : public ::testing::Test {
 protected:
  // One display of 1440x900 at the origin, so the last point on it is 1439,899, the value the
  // clamped moves in the table expect.
  void SetUp() override { fake.ds = {{1, QRect(0, 0, 1440, 900), true, "main"}}; }
  FakeDisplays fake;
  RecordingSink sink;
};

using Lines = std::vector<std::string>;

}  // namespace

// Runs one action per row on a fresh sink and injector and compares the complete event list, so an
// extra event fails a row just as a missing one does.
TEST_F(InjectorLogic, MessagesBecomeEvents) {
  struct Case {
    const char* name;
    std::function<void(Injector&)> act;
    Lines want;
  };
  // Modifier arguments are the phone's bits: 1 Control, 2 Shift, 4 Alt, 8 RightControl. Key and
  // click calls take any combination and drop unknown bits, so 15 | 16 acts like 15. modifier()
  // takes exactly one known bit, which is why 3 does nothing although both its bits are valid.
  const Case cases[] = {
      {"key types only its first character", [](Injector& i) { i.keyChar("ab", 0); }, {"text a"}},
      {"upper case without mods is a character, Shift dropped", [](Injector& i) { i.keyChar("A", 2); }, {"text A"}},
      {"upper case with Command presses the letter key with Shift",
       [](Injector& i) { i.keyChar("A", 8); },
       {"key a down Shift+RightControl", "key a up Shift+RightControl"}},
      {"shifted symbol with Control presses its key with Shift",
       [](Injector& i) { i.keyChar("?", 1); },
       {"key slash down Shift+Control", "key slash up Shift+Control"}},
      {"accented letter with Command does nothing", [](Injector& i) { i.keyChar("é", 8); }, {}},
      {"accented letter alone is a character", [](Injector& i) { i.keyChar("é", 0); }, {"text é"}},
      {"line feed with Control presses Return with Control",
       [](Injector& i) { i.keyChar("\n", 1); },
       {"key Return down Control", "key Return up Control"}},
      {"named key with Option", [](Injector& i) { i.keyNamed("left", 4); }, {"key Left down Alt", "key Left up Alt"}},
      {"named key with every modifier bit and more",
       [](Injector& i) { i.keyNamed("kpenter", 15 | 16); },
       {"key KP_Enter down Shift+Control+Alt+RightControl", "key KP_Enter up Shift+Control+Alt+RightControl"}},
      {"unknown named key does nothing", [](Injector& i) { i.keyNamed("Left", 0); }, {}},
      {"mod bit 3 does nothing", [](Injector& i) { i.modifier(3, true); }, {}},
      {"mod bit 16 does nothing", [](Injector& i) { i.modifier(16, true); }, {}},
      {"Command up while not held still lets go of its key",
       [](Injector& i) { i.modifier(8, false); },
       {"hold RightControl up"}},
      {"held Shift rides on a named key",
       [](Injector& i) {
         // Sets state in the injector that the next call must pick up: the key is sent with mods
         // 0, yet its events carry Shift.
         i.modifier(2, true);
         i.keyNamed("tab", 0);
       },
       {"hold Shift down", "key Tab down Shift", "key Tab up Shift"}},
      {"text with del and nothing else",
       [](Injector& i) { i.text("", 3); },
       {"key BackSpace down none", "key BackSpace up none", "key BackSpace down none", "key BackSpace up none",
        "key BackSpace down none", "key BackSpace up none"}},
      {"text ignores held modifiers",
       [](Injector& i) {
         i.modifier(1, true);
         // The tab splits the string into three steps: text "a", a Tab key, text "b". The key is
         // posted with an explicit empty set ("none"), not with "-", so that the held Control does
         // not turn it into a shortcut.
         i.text("a\tb", 0);
       },
       {"hold Control down", "text a", "key Tab down none", "key Tab up none", "text b"}},
      {"zoom out is capped at four presses",
       [](Injector& i) { i.zoom(-9); },
       {"key minus down RightControl", "key minus up RightControl", "key minus down RightControl",
        "key minus up RightControl", "key minus down RightControl", "key minus up RightControl",
        "key minus down RightControl", "key minus up RightControl"}},
      {"zoom 0 does nothing", [](Injector& i) { i.zoom(0); }, {}},
      {"zoom in carries held modifiers",
       [](Injector& i) {
         i.modifier(2, true);
         // Zooming in presses the unshifted equal key with RightControl. The Shift in the expected
         // lines comes from the held modifier alone.
         i.zoom(1);
       },
       {"hold Shift down", "key equal down Shift+RightControl", "key equal up Shift+RightControl"}},
      {"scroll", [](Injector& i) { i.scroll(0, -3); }, {"wheel -3 0 none"}},
      {"scroll carries held modifiers",
       [](Injector& i) {
         i.modifier(1, true);
         i.scroll(2, 1);
       },
       {"hold Control down", "wheel 1 2 Control"}},
      {"scroll is limited per wheel", [](Injector& i) { i.scroll(INT64_MIN, 5000000000LL); }, {"wheel 200 -200 none"}},
      {"button 7 is the left button", [](Injector& i) { i.mouseButtonMessage(7, true, 0); }, {"button left down none"}},
      {"right click with Shift",
       [](Injector& i) { i.mouseClick(1, 2); },
       {"button right down Shift", "button right up Shift"}},
      {"middle button, then a move",
       [](Injector& i) {
         i.mouseButtonMessage(2, true, 0);
         // The move is relative to the sink's start position 100,100 and carries no button
         // information; the expected line looks the same with or without a button down.
         i.mouseMove(1, 0);
       },
       {"button middle down none", "move 101,100"}},
      {"move while left is down",
       [](Injector& i) {
         i.mouseButtonMessage(0, true, 0);
         i.mouseMove(5, -5);
       },
       {"button left down none", "move 105,95"}},
      {"move past the display stops one point short of its edge",
       [](Injector& i) { i.mouseMove(INT64_MAX, INT64_MAX); },
       {"move 1439,899"}},
      {"move past the origin stops at it", [](Injector& i) { i.mouseMove(INT64_MIN, -101); }, {"move 0,0"}},
      {"media key leaves the modifiers alone",
       [](Injector& i) { i.consumer("playpause"); },
       {"key XF86AudioPlay down -", "key XF86AudioPlay up -"}},
      {"unknown usage does nothing", [](Injector& i) { i.consumer("PlayPause"); }, {}},
      {"release all after Option and the left button",
       [](Injector& i) {
         i.modifier(4, true);
         i.mouseButtonMessage(0, true, 0);
         // The modifiers go up before the button, so the button's release already carries none.
         // Swapping the two would turn the last line into "button left up Alt".
         i.releaseAll();
       },
       {"hold Alt down", "button left down Alt", "hold Alt up", "button left up none"}},
      {"release all lets go of Control and Command together",
       [](Injector& i) {
         i.modifier(8, true);
         i.modifier(1, true);
         i.mouseButtonMessage(1, true, 0);
         // Both modifiers are released in one call that names them together, although they were
         // pressed one by one.
         i.releaseAll();
       },
       {"hold RightControl down", "hold Control down", "button right down Control+RightControl",
        "hold Control+RightControl up", "button right up none"}},
      {"release all with nothing held posts nothing", [](Injector& i) { i.releaseAll(); }, {}},
  };
  for (const auto& c : cases) {
    // A new sink and injector per row keep held keys and the moved pointer of one row out of the
    // next. The display list is shared, as no row changes it.
    RecordingSink s;
    Injector inj(s, fake);
    c.act(inj);
    EXPECT_EQ(s.events, c.want) << c.name;
  }
}

// A huge delete count is cut to kMaxBackspaces, and a negative one counts as zero.
TEST_F(InjectorLogic, BackspacesAreBounded) {
  Injector inj(sink, fake);
  inj.text("x", INT64_MAX);
  // Each backspace is a down and an up line, and the text adds one more, hence twice the limit
  // plus one. The assertion stops the test before back() could be called on an empty list.
  ASSERT_EQ(sink.events.size(), size_t(2 * Injector::kMaxBackspaces + 1));
  EXPECT_EQ(sink.events.back(), "text x");
  sink.events.clear();
  inj.text("", -5);
  EXPECT_TRUE(sink.events.empty());
}

// Looks at the injector's own state after releaseAll(), where the table above only sees the
// events. State left behind would put modifiers on later keys that nobody holds.
TEST_F(InjectorLogic, ReleaseAllClearsState) {
  Injector inj(sink, fake);
  inj.modifier(8, true);
  inj.modifier(1, true);
  inj.mouseButtonMessage(1, true, 0);
  inj.releaseAll();
  EXPECT_FALSE(any(inj.heldModifiers()));
  EXPECT_FALSE(inj.rightDown());
  sink.events.clear();
  inj.mouseMove(1, 1);  // no longer a drag
  EXPECT_EQ(sink.events, Lines{"move 101,101"});
}

// Feeds clamp() directly with points on, beside and far from two displays of unequal height. The
// last valid point of a display is its size minus one, so a height of 1080 ends at 1079.
TEST(InjectorClamp, NearestPointOfTheDisplays) {
  // Left display 1280x1080 at the origin, right one 1280x1440 beside it: the area under the left one is
  // inside the root window but on no display.
  const std::vector<QRect> ds = {QRect(0, 0, 1280, 1080), QRect(1280, 0, 1280, 1440)};
  struct Case {
    QPointF in, want;
  };
  // For 100,5000 the left display's nearest point is 100,1079, 3921 away, and the right one's is
  // 1280,1439, about 3751 away, so the right one wins. For 100,1200 it is 121 against 1180, so the
  // left one wins. At 1e300 the display offsets vanish in rounding, both distances come out equal,
  // and the first display in the list is taken.
  const Case cases[] = {
      {{100, 100}, {100, 100}},                                    // inside: unchanged, also fractional points
      {{1279.5, 5}, {1279.5, 5}},   {{100, 1200}, {100, 1079}},    // below the left display
      {{100, 5000}, {1280, 1439}},                                 // ... but far below it the right display is nearer
      {{1250, 1300}, {1280, 1300}},                                // off-display corner: the right display is nearer
      {{9000, -50}, {2559, 0}},     {{-1e300, 1e300}, {0, 1079}},  // ties go to the first display
  };
  for (const auto& c : cases) EXPECT_EQ(Injector::clamp(c.in, ds), c.want) << c.in.x() << "," << c.in.y();
  // With no displays there is nothing to clamp to, and the point comes back unchanged, even when
  // negative.
  EXPECT_EQ(Injector::clamp({-5, -5}, {}), QPointF(-5, -5));
}

// ---- Against a real X server: what an X client receives ----

namespace {

// Runs a server of its own for each test and connects an observing client and the injector's sink
// to it. Members are built in the order declared and destroyed in reverse, so the server is up
// before the observer exists and goes away last; keep x first and injector after desktop.
class InjectorX11 : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes googletest skip the test body, so the tests can use the
  // injector without checking it again.
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(observer.ok());
    // This thread's display connection may still point at the server of an earlier test in this process;
    // the first query finds it gone, the next one reconnects.
    desktop = platform::makeLinuxDesktop();
    desktop->displays().displays();
    // Borrowed from desktop, which owns the sink; the pointer is valid only as long as desktop
    // lives.
    sink = &desktop->input();
    injector = std::make_unique<Injector>(*sink, desktop->displays());
  }
  // Every event the sink posted has been processed by the server and read by the observer.
  void barrier() {
    sink->pointerLocation();  // a round trip on the sink's connection
    // Draining must follow the round trip. The other way round, events still on their way from the
    // sink could reach the observer after it had finished reading.
    observer.drain();
  }
  // Wide and high enough for the two monitors that the pointer test places side by side: 1280 +
  // 1280 wide, 1440 high.
  XvfbServer x{QStringLiteral("2560x1440x24")};
  XObserver observer;
  std::unique_ptr<platform::Desktop> desktop;
  platform::EventSink* sink = nullptr;
  std::unique_ptr<Injector> injector;
};

// Looks at presses only. X reports the state from just before an event, so the release of a
// modifier key still carries that modifier's own bit.
bool anyPressWith(const std::vector<ObservedKey>& keys, unsigned mask) {
  for (const auto& k : keys)
    if (k.press && (k.state & mask)) return true;
  return false;
}

// Keeps order and repeats, and includes the presses of modifier keys, so a comparison with an
// exact list also notices a stray modifier.
std::vector<unsigned long> pressedKeysyms(const std::vector<ObservedKey>& keys) {
  std::vector<unsigned long> out;
  for (const auto& k : keys)
    if (k.press) out.push_back(k.keysym);
  return out;
}

}  // namespace

// Mixes characters on the US layout with ones outside it, including one beyond the 16-bit range,
// and repeats the text to catch errors that show up only now and then.
TEST_F(InjectorX11, MixedScriptTextArrivesExactlyEveryTime) {
  const QString text = QString::fromUtf8("héllo 😀 Ж\n");
  QString want;
  for (int i = 0; i < 10; ++i) {
    injector->text(text, 0);
    want += text;
  }
  // Sizes count UTF-16 units: the emoji takes two, so one round is 11 units and ten rounds are
  // 110. Waiting for at least that many and then passing the barrier lets surplus characters
  // arrive too, and these would break the equality below.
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
    // Since 7 and 12 share no factor, the step visits all 12 letters in mixed order. With the 4
    // Greek ones that makes 16 distinct characters outside the US layout, interleaved with Latin
    // letters, in a text of 460 characters.
    text += QChar(char16_t(0x0410 + (i * 7) % 12));  // Cyrillic
    if (i % 3 == 0) text += QChar(char16_t('a' + i % 26));
    if (i % 5 == 0) text += QChar(char16_t(0x3b1 + i % 4));  // Greek
  }
  injector->text(text, 0);
  barrier();
  EXPECT_EQ(observer.typed().toStdString(), text.toStdString());
}

// Text must arrive as plain characters even while Control is held, and the hold must survive the
// text.
TEST_F(InjectorX11, TextWhileControlIsHeldCarriesNoControl) {
  injector->modifier(1, true);
  injector->text("ab", 0);
  barrier();
  EXPECT_EQ(observer.typed(), "ab");
  EXPECT_FALSE(anyPressWith(observer.keys(), ControlMask));
  // The held Control is back after the text: a key now is a shortcut.
  observer.clear();
  // Passes no modifiers of its own, so a Control bit on this press can only come from the one
  // still held.
  injector->keyChar("c", 0);
  barrier();
  auto keys = observer.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(anyPressWith(keys, ControlMask));
  injector->modifier(1, false);
}

// Covers the three ways to a Command shortcut: a named key, zoom and a character.
TEST_F(InjectorX11, CommandShortcutsArriveAsControl) {
  injector->keyNamed("left", 8);
  injector->zoom(2);
  injector->keyChar("!", 8);
  barrier();
  // The modifier keys' own presses are left out, so the list holds just the shortcut keys. Shift
  // shows indirectly: "!" is the 1 key with Shift, and the observer reports it as XK_exclam.
  // zoom(2) gives two presses of equal.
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
  // Fills 32 bytes with one bit for each of the 256 possible keycodes. The answer is server-wide,
  // so a separate connection sees keys pressed through the sink.
  XQueryKeymap(d, keymap);
  XCloseDisplay(d);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char c) { return c == 0; }));
}

// The expected list is built in the order of sending. Modifier presses would be listed too, so
// equality also proves that media keys come without any.
TEST_F(InjectorX11, MediaKeysArriveAsTheirKeysyms) {
  std::vector<unsigned long> want;
  for (const auto& [usage, sym] : kMediaUsages) {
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
  ASSERT_EQ(desktop->displays().displays().size(), 2u);
  Injector inj(*sink, desktop->displays());  // reads the new layout
  sink->warpPointer({100, 1000});
  // 1000 + 200 is 1200, below the left monitor but still inside the root window, where the X
  // server itself would let the pointer go. Stopping at 1079 is therefore the injector's doing.
  inj.mouseMove(0, 200);
  EXPECT_EQ(sink->pointerLocation(), QPointF(100, 1079));
  inj.mouseMove(100000, 100000);
  EXPECT_EQ(sink->pointerLocation(), QPointF(2559, 1439));
  // Extreme deltas must clamp without wrapping round. This also puts the pointer at 0,0, the start
  // for the drag below.
  inj.mouseMove(INT64_MIN, INT64_MIN);
  EXPECT_EQ(sink->pointerLocation(), QPointF(0, 0));

  barrier();
  // Drops the motions of the clamping part, so that front() and back() below belong to the drag.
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
  // Only a minimum is required, as just the first and last motion are compared. The first, at
  // 30,40, happens with the button down; the last, at 31,41, after its release.
  ASSERT_GE(motions.size(), 2u);
  EXPECT_EQ(motions.front().at, QPoint(30, 40));
  EXPECT_TRUE(motions.front().state & Button1Mask);
  EXPECT_EQ(motions.back().at, QPoint(31, 41));
  EXPECT_FALSE(motions.back().state & Button1Mask);
}

// X has no wheel events in the core protocol; each step is a click of button 4 (up), 5 (down), 6
// (left) or 7 (right). The vertical steps come first, although scroll takes the horizontal amount
// as its first argument.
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
  // Asks the server for the current modifier and button mask. XQueryPointer writes through all its
  // output pointers, so each needs a variable, though only mask is used.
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
  // The mask covers modifiers and buttons; the keymap covers every key, so it would also show a
  // pressed key that is no modifier.
  XQueryKeymap(d, keymap);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char c) { return c == 0; }));
  XCloseDisplay(d);
}

// Covers the step before the injector's methods: JSON is parsed into an InputEvent, and handle()
// picks the method to call. When a key message has both "c" and "k", the character wins; "down"
// may be a number; and ping and edge.enter parse but post nothing.
TEST_F(InjectorLogic, DecodedMessagesReachTheirCases) {
  const std::pair<const char*, Lines> cases[] = {
      {R"({"t":"key","c":"xy","k":"tab"})", {"text x"}},
      {R"({"t":"key","k":"tab","mods":2})", {"key Tab down Shift", "key Tab up Shift"}},
      {R"({"t":"text","s":"hi","del":1})", {"key BackSpace down none", "key BackSpace up none", "text hi"}},
      {R"({"t":"mod","b":2,"down":true})", {"hold Shift down"}},
      {R"({"t":"mm","dx":4,"dy":-2})", {"move 104,98"}},
      {R"({"t":"mb","b":1,"down":1})", {"button right down none"}},
      {R"({"t":"mc","b":0,"mods":8})", {"button left down RightControl", "button left up RightControl"}},
      {R"({"t":"sc","dx":1,"dy":2})", {"wheel 2 1 none"}},
      {R"({"t":"zoom","d":1})", {"key equal down RightControl", "key equal up RightControl"}},
      {R"({"t":"cc","u":"mute"})", {"key XF86AudioMute down -", "key XF86AudioMute up -"}},
      {R"({"t":"ping"})", {}},
      {R"({"t":"edge.enter","from":"left","y":0.5})", {}},
  };
  for (const auto& [json, want] : cases) {
    auto ev = InputEvent::parse(QByteArray(json));
    // parse() can yield nothing, so this has to hold before the event is dereferenced.
    ASSERT_TRUE(ev) << json;
    RecordingSink s;
    Injector inj(s, fake);
    inj.handle(*ev);
    EXPECT_EQ(s.events, want) << json;
  }
}

// Caps Lock swaps the case of letters but leaves digits and symbols alone, so the text has both
// cases inside and outside ASCII, plus "9" and "(", to catch a correction applied to the wrong
// characters.
TEST_F(InjectorX11, TextIsExactWithCapsLockOn) {
  ::Display* d = XOpenDisplay(nullptr);
  KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock);
  // The lock is toggled by a full press and release of the key, not by holding it.
  XTestFakeKeyEvent(d, caps, True, CurrentTime);
  XTestFakeKeyEvent(d, caps, False, CurrentTime);
  // The text travels over another connection, and X keeps no order between connections. Without
  // the sync the text could be typed before the lock is on.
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

// ---- The phone's names in the input layer's terms ----

TEST(KeyTables, PhoneModifierBits) {
  // Only the four low bits mean anything: 16 | 32 | 256 gives an empty set, and -1, with all bits
  // set, gives the same as 15. The comparison goes through modifiersText, so a failure prints
  // names instead of numbers.
  const std::pair<int64_t, Modifiers> cases[] = {
      {0, Modifiers{}},
      {1, Modifiers::Control},
      {2, Modifiers::Shift},
      {4, Modifiers::Alt},
      {8, Modifiers::RightControl},  // Command is Control here, on a key of its own
      {1 | 8, Modifiers::Control | Modifiers::RightControl},
      {15, Modifiers::Shift | Modifiers::Control | Modifiers::Alt | Modifiers::RightControl},
      {16 | 32 | 256, Modifiers{}},
      {-1, Modifiers::Shift | Modifiers::Control | Modifiers::Alt | Modifiers::RightControl},
  };
  for (const auto& [bits, want] : cases)
    EXPECT_EQ(modifiersText(KeyTables::modifiers(bits)), modifiersText(want)) << bits;
}

// Several names may share a keysym, as "enter" and "return" do, and the keypad keys have keysyms
// of their own.
TEST(KeyTables, NamedKeysAreTheirKeysyms) {
  const std::pair<const char*, unsigned long> cases[] = {
      {"tab", XK_Tab},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"backspace", XK_BackSpace},
      {"space", XK_space},
      {"esc", XK_Escape},
      {"escape", XK_Escape},
      {"grave", XK_grave},
      {"fdel", XK_Delete},
      {"left", XK_Left},
      {"right", XK_Right},
      {"down", XK_Down},
      {"up", XK_Up},
      {"home", XK_Home},
      {"end", XK_End},
      {"f1", XK_F1},
      {"f2", XK_F2},
      {"f3", XK_F3},
      {"f4", XK_F4},
      {"f5", XK_F5},
      {"f6", XK_F6},
      {"f7", XK_F7},
      {"f8", XK_F8},
      {"f9", XK_F9},
      {"f10", XK_F10},
      {"f11", XK_F11},
      {"f12", XK_F12},
      {"kp0", XK_KP_0},
      {"kp1", XK_KP_1},
      {"kp2", XK_KP_2},
      {"kp3", XK_KP_3},
      {"kp4", XK_KP_4},
      {"kp5", XK_KP_5},
      {"kp6", XK_KP_6},
      {"kp7", XK_KP_7},
      {"kp8", XK_KP_8},
      {"kp9", XK_KP_9},
      {"kpdot", XK_KP_Decimal},
      {"kpmul", XK_KP_Multiply},
      {"kpplus", XK_KP_Add},
      {"kpdiv", XK_KP_Divide},
      {"kpenter", XK_KP_Enter},
      {"kpminus", XK_KP_Subtract},
  };
  for (const auto& [name, sym] : cases)
    EXPECT_EQ(KeyTables::namedKey(name), std::optional<platform::Keysym>(sym)) << name;
  // Names match exactly, case included. "delete" is unknown although "fdel" gives XK_Delete, and
  // "playpause" belongs to the consumer table, not this one.
  for (const char* unknown : {"", "Tab", "f13", "kp10", "delete", "pageup", "playpause"})
    EXPECT_FALSE(KeyTables::namedKey(unknown)) << unknown;
}

TEST(KeyTables, ConsumerUsagesAreMediaKeysyms) {
  for (const auto& [usage, sym] : kMediaUsages)
    EXPECT_EQ(KeyTables::consumerKey(usage), std::optional<platform::Keysym>(sym)) << usage;
  // The two tables do not overlap here either: "tab" is a named key but no consumer usage.
  for (const char* unknown : {"", "PlayPause", "play", "tab"}) EXPECT_FALSE(KeyTables::consumerKey(unknown)) << unknown;
}

TEST(KeyTables, KeyLikeCharactersOnly) {
  // A carriage return with line feed is one Return, but two line feeds are not one key. Space is
  // left out: as a bare character it has no special key here, though charKey() does know one for
  // it.
  const std::pair<const char*, std::optional<platform::Keysym>> cases[] = {
      {"\n", XK_Return},      {"\r", XK_Return},   {"\r\n", XK_Return}, {"\t", XK_Tab},
      {"\n\n", std::nullopt}, {" ", std::nullopt}, {"a", std::nullopt},
  };
  for (const auto& [ch, want] : cases) EXPECT_EQ(KeyTables::keyLike(QString::fromUtf8(ch)), want) << ch;
}

// A character maps to the unshifted key it sits on plus whether Shift is needed, which is what a
// shortcut has to press: "A" is the a key with Shift. Anything but a single character of the US
// layout, tab included, gives nothing.
TEST(KeyTables, CharacterKeys) {
  using CK = KeyTables::CharKey;
  const std::pair<const char*, std::optional<CK>> cases[] = {
      {"a", CK{XK_a, false}},
      {"A", CK{XK_a, true}},
      {"z", CK{XK_z, false}},
      {"Z", CK{XK_z, true}},
      {"1", CK{XK_1, false}},
      {"!", CK{XK_1, true}},
      {"6", CK{XK_6, false}},
      {"^", CK{XK_6, true}},
      {"0", CK{XK_0, false}},
      {")", CK{XK_0, true}},
      {"`", CK{XK_grave, false}},
      {"~", CK{XK_grave, true}},
      {"=", CK{XK_equal, false}},
      {"+", CK{XK_equal, true}},
      {"'", CK{XK_apostrophe, false}},
      {"\"", CK{XK_apostrophe, true}},
      {"\\", CK{XK_backslash, false}},
      {"|", CK{XK_backslash, true}},
      {"/", CK{XK_slash, false}},
      {"?", CK{XK_slash, true}},
      {" ", CK{XK_space, false}},
      {"é", std::nullopt},
      {"ab", std::nullopt},
      {"", std::nullopt},
      {"\t", std::nullopt},
  };
  for (const auto& [ch, want] : cases) EXPECT_EQ(KeyTables::charKey(QString::fromUtf8(ch)), want) << ch;
}

// The character table is the US layout: on an X server with that layout (Xvfb's), every printable ASCII
// character sits on the key the table names, shifted exactly when the table says so.
TEST(KeyTables, CharacterKeysMatchTheUSKeymapOfX) {
  XvfbServer x;
  ASSERT_TRUE(x.ok());
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  // Runs from space to "~", 95 characters; 0x7f is the DEL control character and stays out.
  for (char c = 0x20; c < 0x7f; ++c) {
    auto key = KeyTables::charKey(QString(QChar(c)));
    ASSERT_TRUE(key) << c;
    KeyCode kc = XKeysymToKeycode(d, KeySym(key->key));
    // XKeysymToKeycode returns 0 when no key carries the keysym, and 0 is not a valid keycode to
    // look up next.
    ASSERT_NE(kc, 0) << c;
    // The last argument is the shift level. For "!" the table gives the 1 key with Shift, and
    // level 1 of that key must be XK_exclam. ASCII characters have their own code as keysym, so
    // the cast is enough.
    EXPECT_EQ(XkbKeycodeToKeysym(d, kc, 0, key->shift ? 1 : 0), KeySym(c)) << c;
  }
  XCloseDisplay(d);
}

// A phone's named key, shortcut, media key, click and scroll as X clients receive them: the keys, the
// modifier keys around them and the modifier state of each event.
TEST_F(InjectorX11, PhoneMessagesLandAsTheseXEvents) {
  const char* messages[] = {
      R"({"t":"key","k":"tab"})",
      R"({"t":"key","k":"left","mods":10})",  // Command+Shift
      R"({"t":"key","c":"c","mods":1})",      // Control+C
      R"({"t":"key","k":"f5","mods":4})",     // Option+F5
      R"({"t":"cc","u":"volup"})",
  };
  for (const char* m : messages) injector->handle(*InputEvent::parse(QByteArray(m)));
  barrier();
  struct Key {
    unsigned long keysym;
    bool press;
    unsigned state;
    bool operator==(const Key&) const = default;
  };
  std::vector<Key> got;
  // Masks off state bits the test has no interest in, such as locks and buttons.
  for (const auto& k : observer.keys())
    got.push_back({k.keysym, k.press, k.state & (ShiftMask | ControlMask | Mod1Mask)});
  // Each state is the one before its event, so a modifier's press lacks its own bit and its
  // release still has it. With mods 10 (8 + 2), Shift goes down first with state 0, then Control_R
  // with Shift set. They go up in that same order, not in reverse.
  const std::vector<Key> want = {
      {XK_Tab, true, 0},
      {XK_Tab, false, 0},
      {XK_Shift_L, true, 0},
      {XK_Control_R, true, ShiftMask},
      {XK_Left, true, ShiftMask | ControlMask},
      {XK_Left, false, ShiftMask | ControlMask},
      {XK_Shift_L, false, ShiftMask | ControlMask},
      {XK_Control_R, false, ControlMask},
      {XK_Control_L, true, 0},
      {XK_c, true, ControlMask},
      {XK_c, false, ControlMask},
      {XK_Control_L, false, ControlMask},
      {XK_Alt_L, true, 0},
      {XK_F5, true, Mod1Mask},
      {XK_F5, false, Mod1Mask},
      {XK_Alt_L, false, Mod1Mask},
      {XF86XK_AudioRaiseVolume, true, 0},
      {XF86XK_AudioRaiseVolume, false, 0},
  };
  // The loop indexes both lists with one counter, so unequal lengths must end the test first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].keysym, want[i].keysym) << i << ": " << XKeysymToString(got[i].keysym);
    EXPECT_EQ(got[i].press, want[i].press) << i;
    EXPECT_EQ(got[i].state, want[i].state) << i << ": " << XKeysymToString(got[i].keysym);
  }

  // A middle click with Shift, then one step of each wheel.
  observer.clear();
  injector->handle(*InputEvent::parse(QByteArray(R"({"t":"mc","b":2,"mods":2})")));
  injector->handle(*InputEvent::parse(QByteArray(R"({"t":"sc","dx":1,"dy":-1})")));
  injector->handle(*InputEvent::parse(QByteArray(R"({"t":"sc","dx":-1,"dy":1})")));
  barrier();
  // Shift has to cover the release of the middle click as well as its press. The wheel clicks
  // follow without it, which shows the click let go of Shift again; dx 1, dy -1 gives buttons 5
  // and 6, the opposite signs give 4 and 7.
  std::vector<std::tuple<unsigned, bool, bool>> buttons;  // button, press, Shift in force
  for (const auto& b : observer.buttons()) buttons.emplace_back(b.button, b.press, (b.state & ShiftMask) != 0);
  const std::vector<std::tuple<unsigned, bool, bool>> wantButtons = {
      {2, true, true},   {2, false, true}, {5, true, false},  {5, false, false}, {6, true, false},
      {6, false, false}, {4, true, false}, {4, false, false}, {7, true, false},  {7, false, false},
  };
  EXPECT_EQ(buttons, wantButtons);
}
