// The portal client against a real headless GNOME session: the user's answer in the "Remote desktop" dialog
// decides, the first key after Start reaches a Wayland window, and the desktop ending the session is seen.
// The tests run in order on the live desktop's session (the one the later capture tests use) and its one
// portal client. Where the portal gives the
// session an EIS connection (the Notify calls are refused then), input goes through it as the host's sink sends it.
#include "platform/linux/portal_remote_desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QStringList>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/eis_event_sink.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform_wayland/observer.h"
#include "support/gnome_session.h"
#include "support/live_desktop.h"
#include "support/qt_app.h"
#include "support/wait_for.h"

namespace {

using platform::portal::RemoteDesktop;
using State = RemoteDesktop::State;

// The portal answers (and the dialog is answered) through this thread's events.
const WaitPolicy kPortalAnswer{std::chrono::seconds(30), WaitBetween::Events};

// The started session's input as the host sends it: through the desktop's own sink, which takes the session's
// EIS connection where the portal gives one (the Notify calls are refused then) and uses the Notify calls
// elsewhere. Its EIS connection is the session's only one: a second taker would get none.
class SessionInput {
 public:
  // Each as a batch of its own, as the host ends each phone message's events.
  void key(uint32_t sym, bool down) {
    batch([&](auto& s) { s.postKey(sym, down, std::nullopt); });
  }
  void rightButton(bool down) {
    batch([&](auto& s) { s.postButton(platform::Button::right, down, std::nullopt); });
  }
  void wheelDown() {
    batch([](auto& s) { s.postWheel(-1, 0, {}); });
  }
  // To a point of the one monitor, 1280x720 at 0,0 and unscaled, so its stream's pixels are global ones.
  void moveTo(double x, double y) {
    batch([&](auto& s) { s.warpPointer(QPointF(x, y)); });
  }

 private:
  template <typename F>
  static void batch(F&& f) {
    platform::EventSink& s = liveDesktop().input();
    f(s);
    s.settle();
  }
};

uint portalVersion() {
  QDBusMessage m = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  m.setArguments({QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("version")});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return reply.arguments().at(0).value<QDBusVariant>().variant().toUInt();
}

SessionInput& input() {
  static SessionInput one;
  return one;
}

class PortalRemoteDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GnomeSession::shared();  // the bus address must be in place before Qt connects to it
    makeCoreApplicationIfNone();
  }
  void SetUp() override {
    if (!GnomeSession::shared().ok()) GTEST_SKIP() << "the headless GNOME session did not start";
  }
  GnomeSession& g = GnomeSession::shared();
};

TEST_F(PortalRemoteDesktop, RefusedDialogLeavesInputOffAndTheUserMayAskAgain) {
  auto& rd = livePortalSession();
  sharedObserver(g);
  // Subscribers stay for the client's life: the counter outlives this test.
  static int changes = 0;
  rd.subscribe([] { ++changes; });
  EXPECT_EQ(rd.state(), State::idle);

  int answerFd = -1;
  const pid_t answer = g.startHelper({QStringLiteral("portal_consent.py"), QStringLiteral("refuse")}, &answerFd);
  rd.start();
  EXPECT_EQ(rd.state(), State::asking);
  rd.start();  // a second request while one is open changes nothing
  ASSERT_TRUE(waitFor([&] { return rd.state() == State::refused; }, kPortalAnswer));
  int st = 0;
  ::waitpid(answer, &st, 0);
  ::close(answerFd);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(changes, 2);  // asking, refused
  EXPECT_EQ(rd.generation(), 0u);
}

TEST_F(PortalRemoteDesktop, AllowedSessionTypesTheFirstKeyIntoAWaylandWindow) {
  auto& rd = livePortalSession();
  Observer& observer = sharedObserver(g);

  int answerFd = -1;
  const pid_t answer = g.startHelper({QStringLiteral("portal_consent.py"), QStringLiteral("allow")}, &answerFd);
  rd.start();
  ASSERT_TRUE(waitFor([&] { return rd.state() == State::started; }, kPortalAnswer));
  ::waitpid(answer, nullptr, 0);
  ::close(answerFd);
  EXPECT_EQ(rd.generation(), 1u);
  // The portal's RemoteDesktop 2 (GNOME 46 and later) gives an EIS connection, which a build with libei takes.
  EXPECT_EQ(rd.usesEis(), portalVersion() >= 2 && platform::eis::Input::make() != nullptr);

  // At once, as a phone would: the warm-up holds these until the seat's devices are ready.
  const size_t wireFrom = observer.wireSize();
  input().key(0x6a, true);  // j
  input().key(0x6a, false);
  input().rightButton(true);
  input().rightButton(false);
  input().wheelDown();
  EXPECT_TRUE(observer.waitFor("key press 0x6a", 5000)) << ::testing::PrintToString(observer.seen);
  // Each reached the window: GTK handed it on, or else the window's Wayland connection has it. On GNOME 48's
  // headless session GTK 4.18 can hold back, for longer than a test waits, what follows a window's first key
  // press or click after the consent, though its connection has received it and its main loop sits idle.
  const std::regex click(R"(wl_pointer#\d+\.button\(\d+, \d+, 273, 1\))");                 // BTN_RIGHT down
  const std::regex step(R"(wl_pointer#\d+\.axis_(value120\(0, 120\)|discrete\(0, 1\)))");  // one step down
  EXPECT_TRUE(observer.waitFor("button press 3", 5000) || observer.wireHas(click, wireFrom))
      << ::testing::PrintToString(observer.seen);
  EXPECT_TRUE(observer.waitFor("scroll 0 1", 5000) || observer.wireHas(step, wireFrom))  // GTK: one by one
      << ::testing::PrintToString(observer.seen);
}

TEST_F(PortalRemoteDesktop, TheSameConsentSharesTheMonitorAndItsPipeWireStreamOpens) {
  auto& rd = livePortalSession();
  ASSERT_EQ(rd.state(), State::started);
  ASSERT_TRUE(rd.screenCast().inEffect());
  const auto streams = rd.screenCast().streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].nodeId, 0u);
  EXPECT_EQ(streams[0].x, 0);
  EXPECT_EQ(streams[0].y, 0);
  EXPECT_EQ(streams[0].width, 1280);  // the session's virtual monitor
  EXPECT_EQ(streams[0].height, 720);

  QString error;
  const int fd = rd.screenCast().openPipeWireRemote(&error);
  ASSERT_GE(fd, 0) << error.toStdString();
  // A live unix socket to the session's PipeWire daemon.
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.sun_family, AF_UNIX);
  ::close(fd);
}

TEST_F(PortalRemoteDesktop, AbsoluteMotionLandsWhereAsked) {
  auto& rd = livePortalSession();
  ASSERT_EQ(rd.state(), State::started);
  Observer& observer = sharedObserver(g);
  ASSERT_FALSE(rd.screenCast().streams().empty());
  // Queued moves on one stream keep only the last place; it is where the pointer ends up.
  input().moveTo(100, 100);
  input().moveTo(200, 150);
  input().moveTo(321, 123);
  ASSERT_TRUE(observer.waitFor("motion 321.0 123.0", 5000)) << ::testing::PrintToString(observer.seen);
  input().moveTo(1000, 600);
  ASSERT_TRUE(observer.waitFor("motion 1000.0 600.0", 5000)) << ::testing::PrintToString(observer.seen);
}

TEST_F(PortalRemoteDesktop, DesktopEndingTheSessionIsSeenAndInputStops) {
  auto& rd = livePortalSession();
  ASSERT_EQ(rd.state(), State::started);
  Observer& observer = sharedObserver(g);
  input().key(0x6b, true);  // k
  input().key(0x6b, false);
  ASSERT_TRUE(observer.waitFor("key press 0x6b", 5000));

  static int changes = 0;
  rd.subscribe([] { ++changes; });
  // Mutter's own side of the session, stopped as the desktop's "stop sharing" does.
  QString out;
  ASSERT_EQ(g.runHelper({QStringLiteral("gnome_session.py"), QStringLiteral("--stop-remote-desktop")}, &out), 0)
      << out.toStdString();
  ASSERT_TRUE(waitFor([&] { return rd.state() == State::closed; }, {std::chrono::seconds(10), WaitBetween::Events}));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(rd.screenCast().inEffect());
  EXPECT_TRUE(rd.screenCast().streams().empty());

  input().key(0x6c, true);  // l: no session, so nothing
  input().key(0x6c, false);
  EXPECT_FALSE(observer.waitFor("key press 0x6c", 1000));
}

}  // namespace
