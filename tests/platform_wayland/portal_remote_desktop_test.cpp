// The portal client against a real headless GNOME session: the user's answer in the "Remote desktop" dialog
// decides, the first key after Start reaches a Wayland window, and the desktop ending the session is seen.
// The tests run in order on the program's one session and its one portal client.
#include "platform/linux/portal_remote_desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QStringList>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_wayland/observer.h"
#include "support/gnome_session.h"
#include "support/qt_app.h"

namespace {

using platform::portal::RemoteDesktop;
using State = RemoteDesktop::State;

bool waitForState(State want, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (RemoteDesktop::shared().state() != want && t.elapsed() < timeoutMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return RemoteDesktop::shared().state() == want;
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
  auto& rd = RemoteDesktop::shared();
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
  ASSERT_TRUE(waitForState(State::refused, 30000));
  int st = 0;
  ::waitpid(answer, &st, 0);
  ::close(answerFd);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(changes, 2);  // asking, refused
  EXPECT_EQ(rd.generation(), 0u);
}

TEST_F(PortalRemoteDesktop, AllowedSessionTypesTheFirstKeyIntoAWaylandWindow) {
  auto& rd = RemoteDesktop::shared();
  Observer& observer = sharedObserver(g);

  int answerFd = -1;
  const pid_t answer = g.startHelper({QStringLiteral("portal_consent.py"), QStringLiteral("allow")}, &answerFd);
  rd.start();
  ASSERT_TRUE(waitForState(State::started, 30000));
  ::waitpid(answer, nullptr, 0);
  ::close(answerFd);
  EXPECT_EQ(rd.generation(), 1u);

  // At once, as a phone would: the warm-up holds these until the seat's devices are ready.
  rd.keysym(0x6a, true);  // j
  rd.keysym(0x6a, false);
  rd.pointerButton(0x111, true);  // right
  rd.pointerButton(0x111, false);
  rd.pointerAxisDiscrete(0, 1);
  EXPECT_TRUE(observer.waitFor("key press 0x6a", 5000)) << ::testing::PrintToString(observer.seen);
  EXPECT_TRUE(observer.waitFor("button press 3", 5000));
  EXPECT_TRUE(observer.waitFor("scroll 0 1", 5000));  // GTK hands discrete steps over one by one
}

TEST_F(PortalRemoteDesktop, TheSameConsentSharesTheMonitorAndItsPipeWireStreamOpens) {
  auto& rd = RemoteDesktop::shared();
  ASSERT_EQ(rd.state(), State::started);
  ASSERT_TRUE(rd.captureInEffect());
  const auto streams = rd.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].nodeId, 0u);
  EXPECT_EQ(streams[0].x, 0);
  EXPECT_EQ(streams[0].y, 0);
  EXPECT_EQ(streams[0].width, 1280);  // the session's virtual monitor
  EXPECT_EQ(streams[0].height, 720);

  QString error;
  const int fd = rd.openPipeWireRemote(&error);
  ASSERT_GE(fd, 0) << error.toStdString();
  // A live unix socket to the session's PipeWire daemon.
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.sun_family, AF_UNIX);
  ::close(fd);
}

TEST_F(PortalRemoteDesktop, AbsoluteMotionLandsWhereAsked) {
  auto& rd = RemoteDesktop::shared();
  ASSERT_EQ(rd.state(), State::started);
  Observer& observer = sharedObserver(g);
  const uint32_t node = rd.streams().at(0).nodeId;
  // Queued moves on one stream keep only the last place; it is where the pointer ends up.
  rd.pointerMotionAbsolute(node, 100, 100);
  rd.pointerMotionAbsolute(node, 200, 150);
  rd.pointerMotionAbsolute(node, 321, 123);
  ASSERT_TRUE(observer.waitFor("motion 321.0 123.0", 5000)) << ::testing::PrintToString(observer.seen);
  rd.pointerMotionAbsolute(node, 1000, 600);
  ASSERT_TRUE(observer.waitFor("motion 1000.0 600.0", 5000)) << ::testing::PrintToString(observer.seen);
}

TEST_F(PortalRemoteDesktop, DesktopEndingTheSessionIsSeenAndInputStops) {
  auto& rd = RemoteDesktop::shared();
  ASSERT_EQ(rd.state(), State::started);
  Observer& observer = sharedObserver(g);
  rd.keysym(0x6b, true);  // k
  rd.keysym(0x6b, false);
  ASSERT_TRUE(observer.waitFor("key press 0x6b", 5000));

  static int changes = 0;
  rd.subscribe([] { ++changes; });
  // Mutter's own side of the session, stopped as the desktop's "stop sharing" does.
  QString out;
  ASSERT_EQ(g.runHelper({QStringLiteral("gnome_session.py"), QStringLiteral("--stop-remote-desktop")}, &out), 0)
      << out.toStdString();
  ASSERT_TRUE(waitForState(State::closed, 10000));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(rd.captureInEffect());
  EXPECT_TRUE(rd.streams().empty());

  rd.keysym(0x6c, true);  // l: no session, so nothing
  rd.keysym(0x6c, false);
  EXPECT_FALSE(observer.waitFor("key press 0x6c", 1000));
}

}  // namespace
