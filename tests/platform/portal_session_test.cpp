// The portal session's lifecycle against a fake portal on a private bus: the remembered consent (a private
// token file, passed at the next session and replaced after every Start), the desktop ending the session,
// a portal restart, a token the portal does not take, a desktop that cannot share its screen, and the first
// RemoteDesktop version, which cannot remember. Each test runs on the suite's one session, in a process of
// its own or after the others (whose portal then went away). A portal without the RemoteDesktop interface
// asks nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/portal_restore_token.h"
#include "support/dbus_mock_suite.h"
#include "support/wait_for.h"

namespace {

using platform::portal::RemoteDesktop;
using platform::portal::RestoreTokenStore;
using State = RemoteDesktop::State;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const WaitPolicy kWait{std::chrono::seconds(10), WaitBetween::Events};

class PortalSession : public DbusMockSuite {
 protected:
  static void SetUpTestSuite() {
    DbusMockSuite::SetUpTestSuite();
    rd_ = new RemoteDesktop();
    home = new TempDir();
    ::setenv("XDG_DATA_HOME", QFile::encodeName(home->file(QStringLiteral("data"))).constData(), 1);
    // The host's desktop entry, as a package installs it.
    QDir().mkpath(home->file(QStringLiteral("share/applications")));
    QFile entry(home->file(QStringLiteral("share/applications/org.quillora.QuilloraHost.desktop")));
    if (entry.open(QIODevice::WriteOnly))
      entry.write("[Desktop Entry]\nType=Application\nName=Quillora Host\nExec=QuilloraHost\n");
  }
  static void TearDownTestSuite() {
    delete home;
    home = nullptr;
    delete rd_;
    rd_ = nullptr;
    DbusMockSuite::TearDownTestSuite();
  }
  static RemoteDesktop& session() { return *rd_; }
  void entryInstalled(bool yes) {
    const QString dirs = yes ? home->file(QStringLiteral("share")) : home->file(QStringLiteral("nothing"));
    ::setenv("XDG_DATA_DIRS", QFile::encodeName(dirs).constData(), 1);
  }
  void startPortal(const QString& params) {
    ASSERT_TRUE(bus->startMock(
        kPortal, {QStringLiteral("--template"), QStringLiteral(QUILLORA_SOURCE_DIR "/tests/support/fake_portal.py"),
                  QStringLiteral("-p"), params}));
    // Newer dbusmock owns the name before its template has added the portal's interfaces.
    ASSERT_TRUE(waitFor(
        [] { return dbusMockCall(kPortal, kPortalPath, QStringLiteral("Log")).type() == QDBusMessage::ReplyMessage; },
        kWait));
  }
  static QStringList portalLog() {
    const QDBusMessage r = dbusMockCall(kPortal, kPortalPath, QStringLiteral("Log"));
    return r.arguments().value(0).toStringList();
  }
  static uint dialogs() {
    return dbusMockCall(kPortal, kPortalPath, QStringLiteral("Dialogs")).arguments().value(0).toUInt();
  }
  static bool reaches(State s) {
    return waitFor([s] { return session().state() == s; }, kWait);
  }
  // The session of an earlier test ends with its portal.
  static bool noSession() {
    return waitFor(
        [] {
          const State s = session().state();
          return s != State::started && s != State::asking;
        },
        kWait);
  }
  static inline TempDir* home = nullptr;
  static inline RemoteDesktop* rd_ = nullptr;
  RestoreTokenStore store;
};

TEST_F(PortalSession, FirstSessionAsksOnceThenTheRemadeSessionStartsSilentlyWithTheKeptToken) {
  entryInstalled(true);
  store.remove();
  startPortal(QStringLiteral("{}"));
  auto& rd = session();
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog(),
            (QStringList{QStringLiteral("first Register org.quillora.QuilloraHost"), QStringLiteral("CreateSession"),
                         QStringLiteral("SelectDevices persist=2 token=-"), QStringLiteral("SelectSources"),
                         QStringLiteral("Start dialog")}));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_TRUE(rd.screenCast().inEffect());
  EXPECT_EQ(store.load(), QStringLiteral("tok-1"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(store.path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The desktop ends it (a lock, "Stop sharing"): nothing is asked again on its own.
  dbusMockCall(kPortal, kPortalPath, QStringLiteral("CloseSessions"));
  ASSERT_TRUE(reaches(State::closed));
  const qsizetype calls = portalLog().size();
  waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
  EXPECT_EQ(rd.state(), State::closed);
  EXPECT_EQ(portalLog().size(), calls);

  // The next phone session makes it again, with the token and without a dialog; the token is replaced.
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog().mid(calls),
            (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices persist=2 token=tok-1"),
                         QStringLiteral("SelectSources"), QStringLiteral("Start restored")}));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(store.load(), QStringLiteral("tok-2"));
  EXPECT_FALSE(log().contains(QStringLiteral("tok-"))) << "the token is a secret";

  // The portal restarts: the session ends with it, and the new portal, which knows neither the host nor the
  // token, is registered with first and shows its dialog once.
  bus->stopMocks();
  ASSERT_TRUE(reaches(State::closed));
  startPortal(QStringLiteral("{}"));
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog(),
            (QStringList{QStringLiteral("first Register org.quillora.QuilloraHost"), QStringLiteral("CreateSession"),
                         QStringLiteral("SelectDevices persist=2 token=tok-2"), QStringLiteral("SelectSources"),
                         QStringLiteral("Start dialog")}));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(store.load(), QStringLiteral("tok-1"));

  // "Reset permissions" forgets it.
  EXPECT_TRUE(RemoteDesktop::forgetRememberedConsent());
  EXPECT_FALSE(QFileInfo::exists(store.path()));
  EXPECT_FALSE(RemoteDesktop::forgetRememberedConsent());
}

TEST_F(PortalSession, ATokenThePortalFailsIsDroppedAndAskedOnce) {
  auto& rd = session();
  ASSERT_TRUE(noSession());
  entryInstalled(true);
  ASSERT_TRUE(store.save(QStringLiteral("tok-from-elsewhere")));
  startPortal(QStringLiteral("{\"stale_token_fails\": true}"));
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog(),
            (QStringList{QStringLiteral("first Register org.quillora.QuilloraHost"), QStringLiteral("CreateSession"),
                         QStringLiteral("SelectDevices persist=2 token=tok-from-elsewhere"),
                         QStringLiteral("SelectSources"), QStringLiteral("Start dialog"),
                         QStringLiteral("CreateSession"), QStringLiteral("SelectDevices persist=2 token=-"),
                         QStringLiteral("SelectSources"), QStringLiteral("Start dialog")}));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(store.load(), QStringLiteral("tok-1"));
}

TEST_F(PortalSession, ATokenThePortalCannotReadIsDroppedAndAskedOnce) {
  auto& rd = session();
  ASSERT_TRUE(noSession());
  entryInstalled(false);
  ASSERT_TRUE(store.save(QStringLiteral("garbled")));
  startPortal(QStringLiteral("{\"malformed_token_fails\": true}"));
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog(),
            (QStringList{QStringLiteral("first CreateSession"), QStringLiteral("SelectDevices persist=2 token=garbled"),
                         QStringLiteral("CreateSession"), QStringLiteral("SelectDevices persist=2 token=-"),
                         QStringLiteral("SelectSources"), QStringLiteral("Start dialog")}));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(store.load(), QStringLiteral("tok-1"));
}

TEST_F(PortalSession, FirstVersionAndNoDesktopEntryKeepTodaysSession) {
  auto& rd = session();
  ASSERT_TRUE(noSession());
  entryInstalled(false);
  ASSERT_TRUE(store.save(QStringLiteral("kept")));
  startPortal(QStringLiteral("{\"version\": 1}"));
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(portalLog(),
            (QStringList{QStringLiteral("first CreateSession"), QStringLiteral("SelectDevices persist=0 token=-"),
                         QStringLiteral("SelectSources"), QStringLiteral("Start dialog")}));
  EXPECT_FALSE(rd.remembers());
  EXPECT_EQ(store.load(), QStringLiteral("kept"));
  store.remove();
}

// A consent the desktop keeps leaves nothing for the user to grant at the next start (the set-up window then
// stays shut); a portal that cannot remember keeps none, and a reset forgets it.
TEST_F(PortalSession, AKeptConsentLeavesNothingToGrantUntilItIsForgotten) {
  auto& rd = session();
  const std::unique_ptr<platform::Permissions> grants = platform::makePortalPermissions(rd);
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(noSession());
    store.remove();
    entryInstalled(true);
    EXPECT_FALSE(grants->grantsKept()) << "nothing asked yet";
    startPortal(QStringLiteral("{\"version\": %1}").arg(version));
    rd.start();
    ASSERT_TRUE(reaches(State::started)) << log().toStdString();
    EXPECT_EQ(grants->grantsKept(), version >= 2);
    EXPECT_EQ(grants->forgetGrants(), version >= 2);
    EXPECT_FALSE(grants->grantsKept()) << "forgotten";
    bus->stopMocks();
  }
}

// sway's portal and other wlroots desktops' have no RemoteDesktop interface: that is no first version that
// asks at each start. It is said once, nothing is asked, and the grants tell the phone why input and the
// screen are off. Another portal (one that may have the interface) is asked again.
TEST_F(PortalSession, APortalWithoutRemoteDesktopIsSaidOnceAndAsksNothing) {
  auto& rd = session();
  ASSERT_TRUE(noSession());
  entryInstalled(false);
  const std::unique_ptr<platform::Permissions> grants = platform::makePortalPermissions(rd);
  startPortal(QStringLiteral("{\"remote_desktop\": false}"));
  EXPECT_EQ(grants->grantWay(), platform::GrantWay::portalConsent);  // not known before it is asked
  rd.start();
  ASSERT_TRUE(reaches(State::unavailable)) << log().toStdString();
  grants->inputWantedByPhone();
  grants->requestAccessibility();
  rd.start();
  waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
  EXPECT_EQ(rd.state(), State::unavailable);
  EXPECT_EQ(portalLog(), QStringList{}) << "nothing is asked";
  const QString text = log();
  EXPECT_EQ(text.count(QStringLiteral("this desktop has no remote-desktop portal")), 1) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("remote desktop version"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("asking the desktop"))) << text.toStdString();
  EXPECT_FALSE(grants->canPostEvents());
  EXPECT_FALSE(grants->canCaptureScreen());
  EXPECT_EQ(grants->grantWay(), platform::GrantWay::none);

  bus->stopMocks();
  ASSERT_TRUE(reaches(State::idle));
  EXPECT_EQ(grants->grantWay(), platform::GrantWay::portalConsent);
}

// Last: from here on the session asks for input alone.
TEST_F(PortalSession, ADesktopThatCannotShareItsScreenStillGetsInput) {
  auto& rd = session();
  ASSERT_TRUE(noSession());
  entryInstalled(false);
  startPortal(QStringLiteral("{\"screen_fails\": true}"));
  // Subscribers stay for the client's life: the record outlives this test.
  static std::vector<State> seen;
  rd.subscribe([] { seen.push_back(session().state()); });
  rd.start();
  ASSERT_TRUE(reaches(State::started)) << log().toStdString();
  EXPECT_EQ(
      portalLog(),
      (QStringList{QStringLiteral("first CreateSession"), QStringLiteral("SelectDevices persist=2 token=-"),
                   QStringLiteral("SelectSources"), QStringLiteral("Start dialog"), QStringLiteral("CreateSession"),
                   QStringLiteral("SelectDevices persist=2 token=-"), QStringLiteral("Start dialog")}));
  EXPECT_FALSE(rd.screenCast().inEffect());
  // No refusal in between: the phone hears input on and the screen off.
  EXPECT_EQ(seen, (std::vector<State>{State::asking, State::started}));
  EXPECT_TRUE(log().contains(QStringLiteral("asking for input alone")));
  EXPECT_EQ(store.load(), QStringLiteral("tok-1"));
  EXPECT_TRUE(store.inputOnly());

  // The next host start asks for what the token was given for, input alone, so nothing shows (asking for the
  // screen too would show the dialog again, and fail again).
  dbusMockCall(kPortal, kPortalPath, QStringLiteral("CloseSessions"));
  ASSERT_TRUE(reaches(State::closed));
  const qsizetype calls = portalLog().size();
  RemoteDesktop next;
  next.start();
  ASSERT_TRUE(waitFor([&] { return next.state() == State::started; }, kWait)) << log().toStdString();
  EXPECT_EQ(portalLog().mid(calls),
            (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices persist=2 token=tok-1"),
                         QStringLiteral("Start restored")}));
  EXPECT_EQ(dialogs(), 2u);
  EXPECT_EQ(store.load(), QStringLiteral("tok-2"));
  EXPECT_TRUE(store.inputOnly());
}

}  // namespace
