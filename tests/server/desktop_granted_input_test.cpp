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

}  // namespace
