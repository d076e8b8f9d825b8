// Input granted by the desktop's own dialog (a Wayland session's portal): what the phone hears when the
// user answers or the desktop ends the session, and when the desktop is asked.
#include "server/permissions.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <functional>
#include <vector>

#include "platform/permissions.h"
#include "server/host_state.h"
#include "server/phone_channel.h"
#include "support/manual_clock.h"

namespace {

class FakePhone : public PhoneChannel {
 public:
  void send(const QJsonObject& message, ConnectionId, bool) override { sent.push_back(message); }
  void sendLine(const QByteArray&, ConnectionId) override {}
  std::optional<QByteArray> wireBytes(const QByteArray& line) override { return line; }
  void sendBytes(ConnectionId, const QByteArray&, std::function<void()> done) override { done(); }
  void cancel(ConnectionId) override {}
  ConnectionId liveConnection() const override { return 7; }
  bool sessionOpen() const override { return true; }
  int64_t helloVersion() const override { return 2; }
  HelloAnswer answerHello(int64_t) override { return HelloAnswer::answered; }
  QJsonObject hiCommon() const override { return {{"t", "hi"}}; }

  // The input item's "granted" of every "perms" sent.
  std::vector<bool> inputGranted() const {
    std::vector<bool> out;
    for (const auto& m : sent)
      if (m.value("t") == QLatin1String("perms"))
        out.push_back(m.value("items").toArray().at(0).toObject().value("granted").toBool());
    return out;
  }
  std::vector<QJsonObject> sent;
};

// A desktop whose input grant is a session the user consents to.
class ConsentGrants : public platform::Permissions {
 public:
  bool isTrusted() override { return started; }
  bool canPostEvents() override { return started; }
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
};

class DesktopGrantedInput : public ::testing::Test {
 protected:
  void SetUp() override { platform::setPermissionsForTesting(&grants); }
  void TearDown() override { platform::setPermissionsForTesting(nullptr); }
  base::ScopedManualClock clock;
  ConsentGrants grants;
  FakePhone phone;
  HostState state;
};

TEST_F(DesktopGrantedInput, EachAnswerOfTheDesktopReachesThePhoneOnce) {
  struct Step {
    const char* what;
    bool started;      // the desktop's session after the change
    bool trusted;      // accessibilityTrusted after it
    bool granted;      // accessibilityGranted after it
  };
  // One host's life: refused, allowed on the user's request, then ended by the desktop.
  const Step steps[] = {
      {"dialog refused while input was off", false, false, false},
      {"dialog allowed", true, true, true},
      {"desktop ended the session", false, false, true},
  };
  HostPermissions perms(phone, state, QString());
  perms.refreshAccessibility();
  ASSERT_TRUE(phone.sent.empty());
  std::vector<bool> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    grants.change(s.started);
    want.push_back(s.trusted);
    EXPECT_EQ(phone.inputGranted(), want);
    EXPECT_EQ(state.accessibilityTrusted(), s.trusted);
    EXPECT_EQ(state.accessibilityGranted(), s.granted);
  }
}

TEST_F(DesktopGrantedInput, PhoneSessionAsksTheDesktopAndAGoneOwnerHearsNothing) {
  {
    HostPermissions perms(phone, state, QString());
    perms.phoneSessionOpened();
    perms.phoneSessionOpened();
    EXPECT_EQ(grants.asked, 2);  // whether to show the dialog again is the desktop layer's call
  }
  grants.change(true);  // the permissions object is gone: its subscription does nothing
  EXPECT_TRUE(phone.sent.empty());
}

}  // namespace
