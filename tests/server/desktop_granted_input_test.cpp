// Input granted by the desktop's own dialog (a Wayland session's portal): what the phone hears when the
// user answers or the desktop ends the session, and when the desktop is asked.
#include "server/permissions.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThread>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/permissions.h"
#include "server/host_state.h"
#include "support/fake_phone.h"
#include "support/manual_clock.h"

namespace {

// The input item's "granted" of every "perms" the phone was sent.
std::vector<bool> inputGranted(const FakePhone& phone) {
  std::vector<bool> out;
  for (const auto& m : phone.sent)
    if (m.value("t") == QLatin1String("perms"))
      out.push_back(m.value("items").toArray().at(0).toObject().value("granted").toBool());
  return out;
}

// A desktop whose input grant is a session the user consents to.
class ConsentGrants : public platform::Permissions {
 public:
  platform::GrantWay grantWay() override { return way; }
  bool isTrusted() override { return started; }
  bool canPostEvents() override {
    const bool answer = started;
    if (std::this_thread::get_id() != mainThread) {
      ++workerChecks;
      if (workerGate) workerGate();
    }
    return answer;
  }
  bool canCaptureScreen() override { return false; }
  bool canRecordSound() override { return false; }
  void requestAccessibility() override {}
  void requestScreenCapture() override {}
  void openSettingsPane(const QString&) override {}
  void inputWantedByPhone() override { ++asked; }
  void onInputGrantChange(std::function<void()> f) override { subscribers.push_back(std::move(f)); }

  void change(bool nowStarted) {
    started = nowStarted;
    for (auto& f : subscribers) f();
  }
  bool started = false;
  platform::GrantWay way = platform::GrantWay::portalConsent;
  int asked = 0;
  std::vector<std::function<void()>> subscribers;
  // A check off the main thread (the wizard's watch) runs this after it read the grant.
  std::function<void()> workerGate;
  std::atomic<int> workerChecks = 0;
  const std::thread::id mainThread = std::this_thread::get_id();
};

class DesktopGrantedInput : public ::testing::Test {
 protected:
  base::ScopedManualClock clock;
  ConsentGrants grants;
  FakePhone phone;
  HostState state;
};

TEST_F(DesktopGrantedInput, EachAnswerOfTheDesktopReachesThePhoneOnce) {
  struct Step {
    const char* what;
    bool started;  // the desktop's session after the change
    bool trusted;  // accessibilityTrusted after it
    bool granted;  // accessibilityGranted after it
  };
  // One host's life: refused, allowed on the user's request, then ended by the desktop.
  const Step steps[] = {
      {"dialog refused while input was off", false, false, false},
      {"dialog allowed", true, true, true},
      {"desktop ended the session", false, false, true},
  };
  HostPermissions perms(phone, state, grants, QString());
  perms.refreshAccessibility();
  ASSERT_TRUE(phone.sent.empty());
  std::vector<bool> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    grants.change(s.started);
    want.push_back(s.trusted);
    EXPECT_EQ(inputGranted(phone), want);
    EXPECT_EQ(state.accessibilityTrusted(), s.trusted);
    EXPECT_EQ(state.accessibilityGranted(), s.granted);
  }
}

TEST_F(DesktopGrantedInput, PhoneSessionAsksTheDesktopAndAGoneOwnerHearsNothing) {
  {
    HostPermissions perms(phone, state, grants, QString());
    perms.phoneSessionOpened();
    perms.phoneSessionOpened();
    EXPECT_EQ(grants.asked, 2);  // whether to show the dialog again is the desktop layer's call
  }
  grants.change(true);  // the permissions object is gone: its subscription does nothing
  EXPECT_TRUE(phone.sent.empty());
}

// The wizard's watch checks on a worker; the user may answer the desktop's dialog while such a check runs.
// Its answer, read before the dialog was answered, must not take the grant back (input dropped right after
// the phone heard it was on).
TEST_F(DesktopGrantedInput, ACheckOvertakenByTheDesktopsAnswerDoesNotTakeItBack) {
  HostPermissions perms(phone, state, grants, QString());
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  grants.workerGate = [&] {
    if (grants.workerChecks > 1) return;
    reached.set_value();
    released.wait();
  };
  perms.refreshInBackground();
  reached.get_future().wait();  // the check has read "not started"
  grants.change(true);
  release.set_value();
  // A second check can start only once the first one's answer was published on the main queue.
  for (int i = 0; i < 500 && grants.workerChecks < 2; ++i) {
    clock.clock.runPending();
    perms.refreshInBackground();
    QThread::msleep(5);
  }
  ASSERT_EQ(grants.workerChecks, 2);
  clock.clock.runPending();
  EXPECT_EQ(inputGranted(phone), std::vector<bool>{true});
  EXPECT_TRUE(state.accessibilityTrusted());
}

// Each way of granting names itself on the phone: the X11 words only where XTest and MIT-SHM are what
// grants, and on a desktop with no remote desktop a detail that says why both are off.
TEST_F(DesktopGrantedInput, PermsNameTheWayThisDesktopGrants) {
  using platform::GrantWay;
  const struct {
    GrantWay way;
    const char *inputPane, *inputSays, *screenPane, *screenSays;
    bool x11Words;
  } cases[] = {
      {GrantWay::xtest, "XTest on the display", "(XTest on the X display)", "MIT-SHM screen grab",
       "an MIT-SHM grab of the X screen", true},
      {GrantWay::portalConsent, "Remote desktop consent", "the desktop's \"Remote desktop\" consent",
       "Remote desktop consent", "the screen the desktop shares with its \"Remote desktop\" consent", false},
      {GrantWay::none, "Not offered by this desktop", "Off: this desktop's portal has no remote desktop",
       "Not offered by this desktop", "Off: this desktop's portal has no remote desktop", false},
      {GrantWay::compositorGlobals, "Offered by the compositor",
       "this desktop lets programs in your session type and read the screen without asking",
       "Offered by the compositor",
       "this desktop lets programs in your session type and read the screen without asking", false},
  };
  HostPermissions perms(phone, state, grants, QString());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputPane);
    grants.way = c.way;
    const QJsonArray items = perms.permsItems();
    ASSERT_EQ(items.size(), 2);
    const QJsonObject input = items.at(0).toObject(), screen = items.at(1).toObject();
    EXPECT_EQ(input.value("id").toString(), "accessibility");
    EXPECT_EQ(screen.value("id").toString(), "screen");
    EXPECT_EQ(input.value("pane").toString(), c.inputPane);
    EXPECT_EQ(screen.value("pane").toString(), c.screenPane);
    const QString inputDetail = input.value("detail").toString(), screenDetail = screen.value("detail").toString();
    EXPECT_TRUE(inputDetail.contains(QString::fromUtf8(c.inputSays))) << inputDetail.toStdString();
    EXPECT_TRUE(screenDetail.contains(QString::fromUtf8(c.screenSays))) << screenDetail.toStdString();
    EXPECT_TRUE(screenDetail.endsWith("Computer audio comes from the sound server.")) << screenDetail.toStdString();
    for (const QString& t :
         {input.value("pane").toString(), inputDetail, screen.value("pane").toString(), screenDetail})
      EXPECT_EQ(t.contains("XTest") || t.contains("MIT-SHM") || t.contains("X display") || t.contains("X screen"),
                c.x11Words)
          << t.toStdString();
  }
}

// The portal turns out to have no remote desktop when it is first asked: the phone hears at once, though
// input was off before and after, and reads why.
TEST_F(DesktopGrantedInput, ADesktopWithoutRemoteDesktopTellsThePhoneWhyBothAreOff) {
  HostPermissions perms(phone, state, grants, QString());
  perms.phoneSessionOpened();
  grants.way = platform::GrantWay::none;
  grants.change(false);
  ASSERT_EQ(phone.sent.size(), 1u);
  const QJsonArray items = phone.sent.front().value("items").toArray();
  for (const auto& item : items) {
    const QJsonObject o = item.toObject();
    EXPECT_FALSE(o.value("granted").toBool());
    EXPECT_TRUE(o.value("detail").toString().startsWith("Off: this desktop's portal has no remote desktop"));
  }
}

}  // namespace
