// What the phone reads of a Wayland desktop's grants, through the real portal backends on a fake portal
// of a private bus: a portal that has no RemoteDesktop interface at all (sway's) asks nothing, says so
// once, and the phone hears that input and the screen are off and why.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <memory>

#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "support/dbus_mock_suite.h"
#include "support/fake_phone.h"
#include "support/wait_for.h"

namespace {

using platform::portal::RemoteDesktop;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const WaitPolicy kWait{std::chrono::seconds(10), WaitBetween::Events};

class PortalGrants : public DbusMockSuite {
 protected:
  void startPortal(const QString& params) {
    ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);  // no desktop entry: nothing to register
    ASSERT_TRUE(bus->startMock(
        kPortal, {QStringLiteral("--template"), QStringLiteral(QUILLORA_SOURCE_DIR "/tests/support/fake_portal.py"),
                  QStringLiteral("-p"), params}));
    ASSERT_TRUE(waitFor(
        [] { return dbusMockCall(kPortal, kPortalPath, QStringLiteral("Log")).type() == QDBusMessage::ReplyMessage; },
        kWait));
  }
  static QStringList portalLog() {
    return dbusMockCall(kPortal, kPortalPath, QStringLiteral("Log")).arguments().value(0).toStringList();
  }
  FakePhone phone;
  HostState state;
};

TEST_F(PortalGrants, APortalWithoutRemoteDesktopTellsThePhoneWhyInputAndScreenAreOff) {
  startPortal(QStringLiteral("{\"remote_desktop\": false}"));
  RemoteDesktop rd;
  const std::unique_ptr<platform::Permissions> grants = platform::makePortalPermissions(rd);
  HostPermissions perms(phone, state, *grants, QString());
  perms.phoneSessionOpened();
  ASSERT_TRUE(waitFor([&] { return rd.state() == RemoteDesktop::State::unavailable; }, kWait)) << log().toStdString();
  // The phone heard of each change (the ask, then its end); a second phone session and the phone's own fix
  // ask nothing more, so it hears nothing more.
  const size_t heard = phone.sent.size();
  ASSERT_GE(heard, 1u);
  perms.phoneSessionOpened();
  grants->requestAccessibility();
  waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
  EXPECT_EQ(phone.sent.size(), heard);

  const QJsonObject perm = phone.sent.back();
  EXPECT_EQ(perm.value("t").toString(), "perms");
  const QJsonArray items = perm.value("items").toArray();
  ASSERT_EQ(items.size(), 2);
  for (const auto& item : items) {
    const QJsonObject o = item.toObject();
    SCOPED_TRACE(o.value("id").toString().toStdString());
    EXPECT_FALSE(o.value("granted").toBool());
    EXPECT_TRUE(o.value("detail").toString().startsWith("Off: this desktop's portal has no remote desktop"))
        << o.value("detail").toString().toStdString();
    EXPECT_EQ(o.value("pane").toString(), "Not offered by this desktop");
  }
  EXPECT_EQ(portalLog(), QStringList{}) << "no consent is asked";
  const QString text = log();
  EXPECT_EQ(text.count(QStringLiteral("this desktop has no remote-desktop portal")), 1) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("cannot remember the consent"))) << text.toStdString();
}

}  // namespace
