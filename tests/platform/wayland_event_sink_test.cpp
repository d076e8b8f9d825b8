// The Wayland event sink's own rules, over a seat device that records what reaches it, on a session the
// fake portal starts: which path gets a warm-up and the move before a first click or wheel step, each desktop's scroll
// rule on each path, keys a device cannot type, letting go when the phone leaves, and a session that ends
// taking its device along.
#include <gtest/gtest.h>

#include <QStringList>
#include <memory>

#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/seat_device.h"
#include "support/dbus_mock_suite.h"
#include "support/fake_desktop.h"
#include "support/wait_for.h"

namespace {

using platform::Button;
using platform::Compositor;
using platform::Modifiers;
using platform::portal::RemoteDesktop;
using platform::wayland::InputPath;
using platform::wayland::Scroll;
using platform::wayland::SeatDevice;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const WaitPolicy kWait{std::chrono::seconds(10), WaitBetween::Events};
// What a new device on the Notify path gets first: a zero move, two taps of Shift, and a pause.
const QStringList kWarmUp{"motion 0 0", "key ffe1 down", "key ffe1 up", "key ffe1 down", "key ffe1 up", "pause 500"};

// What reached the device, one line per call; "gone" when the sink let it go.
struct Record {
  QStringList lines;
  int made = 0;
};

// Writes the input it gets as text into a Record it only refers to, so the lines can still be read
// after the sink has destroyed the device. The Record has to outlive the device; here it belongs
// to the fixture.
class RecordingDevice final : public SeatDevice {
 public:
  RecordingDevice(Record& r, InputPath path) : r_(r), path_(path) {}
  ~RecordingDevice() override { r_.lines << QStringLiteral("gone"); }
  InputPath path() const override { return path_; }
  // Refusing 0xe9 lets the text aé show both outcomes: a is typed and é is skipped.
  bool canType(platform::Keysym sym) override { return sym != 0xe9; }  // no é on this keymap
  void key(platform::Keysym sym, bool down) override {
    r_.lines << QStringLiteral("key %1 %2").arg(sym, 0, 16).arg(down ? "down" : "up");
  }
  void motion(double dx, double dy) override { r_.lines << QStringLiteral("motion %1 %2").arg(dx).arg(dy); }
  void moveTo(const platform::wayland::Coordinates&, const platform::wayland::StreamPoint& at, QPointF) override {
    r_.lines << QStringLiteral("to %1 %2").arg(at.at.x()).arg(at.at.y());
  }
  void button(int32_t code, bool down) override {
    r_.lines << QStringLiteral("button %1 %2").arg(code, 0, 16).arg(down ? "down" : "up");
  }
  // The kind decides which pair of fields counts: dx and dy for a smooth scroll, the wheel steps
  // otherwise.
  void scroll(const Scroll& s) override {
    if (s.kind == Scroll::Kind::smooth) r_.lines << QStringLiteral("smooth %1 %2").arg(s.dx).arg(s.dy);
    else r_.lines << QStringLiteral("steps %1 %2").arg(s.stepsX).arg(s.stepsY);
  }
  void nudge() override { r_.lines << QStringLiteral("nudge"); }
  void pause(int ms) override { r_.lines << QStringLiteral("pause %1").arg(ms); }

 private:
  Record& r_;
  const InputPath path_;
};

// One RemoteDesktop serves the whole suite, while displays and record are new for each test. SetUp
// brings the fake portal up before it starts the session; the tests then build a sink on it and
// compare what the recording device wrote.
class WaylandEventSink : public DbusMockSuite {
 protected:
  static void SetUpTestSuite() {
    DbusMockSuite::SetUpTestSuite();
    rd_ = new RemoteDesktop();
  }
  static void TearDownTestSuite() {
    delete rd_;
    rd_ = nullptr;
    DbusMockSuite::TearDownTestSuite();
  }
  void SetUp() override {
    DbusMockSuite::SetUp();
    ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);  // no desktop entry: nothing to register
    ASSERT_TRUE(bus->startMock(
        kPortal, {QStringLiteral("--template"), QStringLiteral(QUILLORA_SOURCE_DIR "/tests/support/fake_portal.py"),
                  QStringLiteral("-p"), QStringLiteral("{\"version\": 1}")}));
    // The session start below talks to the portal, so its object has to answer a call first.
    ASSERT_TRUE(waitFor(
        [] { return dbusMockCall(kPortal, kPortalPath, QStringLiteral("Log")).type() == QDBusMessage::ReplyMessage; },
        kWait));
    rd_->start();
    ASSERT_TRUE(waitFor([] { return rd_->state() == RemoteDesktop::State::started; }, kWait)) << log().toStdString();
  }
  // Builds the real sink but hands it a factory that makes a RecordingDevice with the wanted path.
  // The factory writes to this fixture's record, so the sink must be gone before the fixture is.
  std::unique_ptr<platform::EventSink> sink(Compositor compositor, InputPath path) {
    return platform::makeWaylandEventSink(*rd_, displays, nullptr,
                                          std::make_shared<platform::wayland::Mapping>(compositor),
                                          [this, path](RemoteDesktop&, int) -> std::unique_ptr<SeatDevice> {
                                            ++record.made;
                                            return std::make_unique<RecordingDevice>(record, path);
                                          });
  }
  static inline RemoteDesktop* rd_ = nullptr;
  fakes::NoDisplays displays;
  Record record;
};

// The expected lines are the warm-up, on the Notify path alone, then the case's own lines, then
// gone. On KDE the same postWheel(1, 0) comes out as smooth 0 15 on the Notify path and as steps 0
// -1 over EIS: 15 units for one step, with the opposite sign.
TEST_F(WaylandEventSink, EachPathAndDesktopGetsItsWarmUpFirstMoveAndScrollRule) {
  const QString nudge = QStringLiteral("nudge");
  const struct {
    const char* what;
    Compositor compositor;
    InputPath path;
    void (*act)(platform::EventSink&);
    QStringList want;
  } cases[] = {
      {"a first click on the Notify path is moved to first, once",
       Compositor::Gnome,
       InputPath::notify,
       [](platform::EventSink& s) {
         s.postButton(Button::left, true, Modifiers{});
         s.postButton(Button::left, false, Modifiers{});
         s.postButton(Button::right, true, Modifiers{});
       },
       {nudge, "button 110 down", "button 110 up", "button 111 down"}},
      {"a pointer that moved needs no move",
       Compositor::Gnome,
       InputPath::notify,
       [](platform::EventSink& s) {
         s.movePointerBy(3, -2);
         s.postButton(Button::middle, true, Modifiers{});
       },
       {"motion 3 -2", "button 112 down"}},
      {"an EIS pointer has its focus without it",
       Compositor::Gnome,
       InputPath::eis,
       [](platform::EventSink& s) { s.postButton(Button::left, true, Modifiers{}); },
       {"button 110 down"}},
      {"a first wheel step is moved to first too",
       Compositor::Gnome,
       InputPath::notify,
       [](platform::EventSink& s) {
         // The first number is vertical and the second horizontal, and both change sign as steps:
         // -2, 0 gives steps 0 2, and 0, 1 gives steps -1 0.
         s.postWheel(-2, 0, Modifiers{});
         s.postWheel(0, 1, Modifiers{});
       },
       {nudge, "steps 0 2", "steps -1 0"}},
      {"KDE's Notify path scrolls smoothly, its vertical sign turned, and needs no move",
       Compositor::Kde,
       InputPath::notify,
       [](platform::EventSink& s) { s.postWheel(1, 0, Modifiers{}); },
       {"smooth 0 15"}},
      {"KDE over EIS keeps wheel steps",
       Compositor::Kde,
       InputPath::eis,
       [](platform::EventSink& s) { s.postWheel(1, 0, Modifiers{}); },
       {"steps 0 -1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record = {};
    {
      // The inner scope destroys the sink, and with it the device, before the lines are compared;
      // otherwise gone would be missing.
      auto s = sink(c.compositor, c.path);
      c.act(*s);
    }
    EXPECT_EQ(record.made, 1);
    QStringList want = c.path == InputPath::notify ? kWarmUp : QStringList{};
    want << c.want << QStringLiteral("gone");
    EXPECT_EQ(record.lines, want);
  }
}

TEST_F(WaylandEventSink, KeysTheDeviceCannotTypeAreSkippedAndWhatIsHeldIsLetGo) {
  auto s = sink(Compositor::Gnome, InputPath::notify);
  s->holdModifiers(Modifiers::Control, true);
  s->postText(u"aé");
  s->settle();
  // With nullopt for the modifiers the held Control stays down through the click; releaseAll then
  // lets it go ahead of the button.
  s->postButton(Button::left, true, std::nullopt);
  s->releaseAll();
  // Control (ffe3) is let go before the text, so that a does not arrive as Ctrl+A, and is down
  // again before the click. The é leaves no line, and gone is absent because the sink is still
  // alive.
  const QStringList typed{"key ffe3 down", "key ffe3 up",     "key 61 down", "key 61 up",    "key ffe3 down",
                          "nudge",         "button 110 down", "key ffe3 up", "button 110 up"};
  EXPECT_EQ(record.lines, kWarmUp + typed);
  EXPECT_TRUE(log().contains(QStringLiteral("some characters have no key on this keyboard layout")));
}

// Last: the session ends here.
TEST_F(WaylandEventSink, ASessionThatEndsTakesItsDeviceAndInputIsDropped) {
  auto s = sink(Compositor::Gnome, InputPath::notify);
  // This key is still down when the session closes, and the expected lines hold no release for it
  // before gone.
  s->postKey(0x61, true, std::nullopt);
  dbusMockCall(kPortal, kPortalPath, QStringLiteral("CloseSessions"));
  ASSERT_TRUE(waitFor([] { return rd_->state() == RemoteDesktop::State::closed; }, kWait));
  // The sink still exists here, so gone comes from the session's end and not from the sink's
  // destructor.
  EXPECT_EQ(record.lines, (kWarmUp + QStringList{"key 61 down", "gone"}));
  s->postKey(0x62, true, std::nullopt);
  s->postButton(Button::left, true, std::nullopt);
  s->releaseAll();
  // Neither the key, the click nor releaseAll adds a line, and made stays at 1 because input after
  // the close does not bring a new device.
  EXPECT_EQ(record.lines, (kWarmUp + QStringList{"key 61 down", "gone"}));
  EXPECT_EQ(record.made, 1);
}

}  // namespace
