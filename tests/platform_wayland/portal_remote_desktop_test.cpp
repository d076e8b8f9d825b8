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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/gnome_session.h"
#include "support/qt_app.h"

namespace {

using platform::portal::RemoteDesktop;
using State = RemoteDesktop::State;

// The GTK4 observer window, read line by line.
class Observer {
 public:
  explicit Observer(GnomeSession& g) {
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    // Its standard input stays open while it lives: the window closes at its end.
    pid_ = g.startHelper({QStringLiteral("wayland_observer.py")}, &fd_, &in_);
  }
  ~Observer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (in_ >= 0) ::close(in_);
  }
  // Waits for a line that starts with `prefix`, running Qt's events meanwhile; the lines read go to seen.
  bool waitFor(const std::string& prefix, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        seen.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (seen.back().rfind(prefix, 0) == 0) return true;
      }
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string pending_;
};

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

// One window for the program, mapped before any input: mutter does not focus a window that maps after input
// it saw (focus-stealing prevention); the dialog hands the focus back to it when it closes.
Observer& sharedObserver(GnomeSession& g) {
  static Observer* one = [&g] {
    auto* o = new Observer(g);
    EXPECT_TRUE(o->waitFor("ready", 20000));
    return o;
  }();
  return *one;
}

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

  rd.keysym(0x6c, true);  // l: no session, so nothing
  rd.keysym(0x6c, false);
  EXPECT_FALSE(observer.waitFor("key press 0x6c", 1000));
}

}  // namespace
