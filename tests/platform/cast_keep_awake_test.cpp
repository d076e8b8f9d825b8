// The cast's keep-awake holds and lock watch against python3-dbusmock: logind's template (whose Inhibit
// hands out a descriptor and forgets the inhibitor when it closes) and a plain ScreenSaver object with
// Inhibit, UnInhibit and an ActiveChanged signal, on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <optional>

#include "platform/keep_awake.h"
#include "platform/screen_lock_watch.h"
#include "platform/linux/linux_backends.h"
#include "support/dbus_mock_suite.h"
#include "support/wait_for.h"

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// The keep-awake hears logind and the screen saver through D-Bus replies delivered to this thread.
const WaitPolicy kReplies{std::chrono::seconds(5), WaitBetween::Events};

// logind's inhibitors as (what, who, why, mode).
std::vector<QStringList> inhibitors() {
  // An error reply, or one without arguments, gives an empty list, the same as no inhibitors.
  const QDBusMessage r = dbusCall(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                  QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"));
  std::vector<QStringList> out;
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
  const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    QString what, who, why, mode;
    uint uid = 0, pid = 0;
    arg.beginStructure();
    // uid and pid are not used but have to be read, as the fields of a structure come in order.
    arg >> what >> who >> why >> mode >> uid >> pid;
    arg.endStructure();
    out.push_back({what, who, why, mode});
  }
  arg.endArray();
  return out;
}

// The screensaver mock's call log as gdbus prints it: method names with their arguments.
QString saverCalls() {
  QProcess p;
  // gdbus prints the reply as GVariant text, so some arguments carry their type: a cookie of 42
  // shows up as uint32 42.
  p.start(QStringLiteral("gdbus"),
          {"call", "--session", "--dest", kSaver, "--object-path", kSaverPath, "--method", kMock + ".GetCalls"});
  p.waitForFinished(5000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

class CastKeepAwakeTest : public DbusMockSuite {
 protected:
  void startScreenSaver() {
    ASSERT_TRUE(bus->startMock(kSaver, {QStringLiteral("--session"), kSaver, kSaverPath, kSaver}));
    // Each entry is interface, name, input signature, output signature and Python body. Inhibit
    // takes two strings and returns the cookie 42; UnInhibit takes a cookie and returns nothing.
    for (const QVariantList& m :
         {QVariantList{QString(), QStringLiteral("Inhibit"), QStringLiteral("ss"), QStringLiteral("u"),
                       QStringLiteral("ret = dbus.UInt32(42)")},
          QVariantList{QString(), QStringLiteral("UnInhibit"), QStringLiteral("u"), QString(), QString()}}) {
      const QDBusMessage r = dbusMockCall(kSaver, kSaverPath, QStringLiteral("AddMethod"), m);
      ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    }
  }
};

TEST_F(CastKeepAwakeTest, HoldsLogindsIdleInhibitorUntilReleased) {
  startLogind();
  auto awake = platform::makeKeepAwake();
  awake->holdIdle();
  awake->holdIdle();  // already asked for: no second inhibitor
  ASSERT_TRUE(waitFor([] { return !inhibitors().empty(); }, kReplies));
  // The condition stays false, so this just delivers events for 300 ms, time for a second
  // inhibitor to turn up if the repeated hold had asked for one.
  waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
  const auto held = inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], (QStringList{"idle", "Quillora Host", "Quillora cast", "block"}));
  awake->releaseIdle();
  EXPECT_TRUE(waitFor([] { return inhibitors().empty(); }, kReplies));
  EXPECT_FALSE(log().contains("keep-awake"));
}

TEST_F(CastKeepAwakeTest, AReleaseBeforeTheReplyLeavesNoInhibitor) {
  startLogind();
  auto awake = platform::makeKeepAwake();
  awake->holdIdle();
  // No events are delivered between the two calls, so the hold's reply cannot have been handled on
  // this thread when the release comes.
  awake->releaseIdle();
  // The reply still comes; its descriptor is dropped at once.
  waitFor([] { return false; }, {std::chrono::milliseconds(1000), WaitBetween::Events});
  EXPECT_TRUE(waitFor([] { return inhibitors().empty(); }, kReplies));
  // A hold after the dropped reply has to work as a first one does.
  awake->holdIdle();
  EXPECT_TRUE(waitFor([] { return inhibitors().size() == 1; }, kReplies));
  awake.reset();  // going away releases too
  EXPECT_TRUE(waitFor([] { return inhibitors().empty(); }, kReplies));
}

TEST_F(CastKeepAwakeTest, InhibitsTheScreenSaverWithItsCookieWhileLive) {
  startScreenSaver();
  auto awake = platform::makeKeepAwake();
  awake->holdScreenSaver();
  ASSERT_TRUE(waitFor([] { return saverCalls().contains("'Inhibit'"); }, kReplies));
  EXPECT_TRUE(saverCalls().contains("'Inhibit', [<'Quillora Host'>, <'Quillora cast'>]")) << saverCalls().toStdString();
  waitFor([] { return false; }, {std::chrono::milliseconds(200), WaitBetween::Events});  // the cookie arrives
  awake->releaseScreenSaver();
  // 42 is the cookie the mock's Inhibit returned; the release has to hand back that one.
  EXPECT_TRUE(waitFor([] { return saverCalls().contains("'UnInhibit', [<uint32 42>]"); }, kReplies))
      << saverCalls().toStdString();
  // The quotes matter: 'UnInhibit' does not contain 'Inhibit' with its opening quote, so only the
  // hold is counted.
  EXPECT_EQ(saverCalls().count("'Inhibit'"), 1);
}

TEST_F(CastKeepAwakeTest, WithoutEitherServiceItLogsOnceAndGoesOn) {
  // No mock is started, so neither service is there to answer a hold.
  auto awake = platform::makeKeepAwake();
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < 3; ++i) {
    awake->holdIdle();
    awake->holdScreenSaver();
    // Leaves time for the failures to arrive while the holds are still wanted.
    waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
    awake->releaseIdle();
    awake->releaseScreenSaver();
  }
  const QString text = log();
  // Three rounds of failed holds, yet one line for each service: repeats must not fill the log.
  EXPECT_EQ(text.count("cast keep-awake: logind idle inhibitor unavailable"), 1) << text.toStdString();
  EXPECT_EQ(text.count("cast keep-awake: screensaver inhibit unavailable"), 1) << text.toStdString();
}

TEST_F(CastKeepAwakeTest, ReportsLockAndUnlockFromLogindAndTheScreenSaver) {
  startLogind();
  startScreenSaver();
  const QByteArray oldSession = qgetenv("XDG_SESSION_ID");
  // Matches the session/c7 path below, the session that is sent Lock and Unlock.
  qputenv("XDG_SESSION_ID", "c7");
  std::vector<bool> reports;
  // The callback writes to reports by reference; the vector is declared first and so outlives the
  // watch.
  auto watch = platform::watchScreenLock([&](bool locked) { reports.push_back(locked); });
  const QString session = QStringLiteral("/org/freedesktop/login1/session/c7");
  const QString iface = QStringLiteral("org.freedesktop.login1.Session");
  // The watch subscribes once logind named the session; lock until it hears.
  ASSERT_TRUE(waitFor(
      [&] {
        // A signal sent before the subscription exists is lost, so Lock is sent again after each
        // 200 ms without a report, until the five seconds of kReplies run out.
        dbusCall(kLogin1, session, iface, QStringLiteral("Lock"));
        return waitFor([&] { return !reports.empty(); }, {std::chrono::milliseconds(200), WaitBetween::Events});
      },
      kReplies));
  // A lock sent while the subscription landed may be heard too.
  waitFor([] { return false; }, {std::chrono::milliseconds(300), WaitBetween::Events});
  // How many locks were heard depends on timing, so the check is just that none of the reports is
  // an unlock.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), false), 0);
  reports.clear();
  dbusCall(kLogin1, session, iface, QStringLiteral("Unlock"));
  ASSERT_TRUE(waitFor([&] { return !reports.empty(); }, kReplies));
  EXPECT_EQ(reports, std::vector<bool>{false});

  reports.clear();
  // Has the mock emit ActiveChanged with one boolean. execute() returns when gdbus has ended, and
  // the report is then delivered in the waitFor that follows.
  auto emitActive = [&](bool on) {
    QProcess::execute("gdbus", {"call", "--session", "--dest", kSaver, "--object-path", kSaverPath, "--method",
                                kMock + ".EmitSignal", kSaver, "ActiveChanged", "b", on ? "[<true>]" : "[<false>]"});
  };
  emitActive(true);
  ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }, kReplies));
  emitActive(false);
  ASSERT_TRUE(waitFor([&] { return reports.size() == 2; }, kReplies));
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));

  watch.reset();
  reports.clear();
  // Both sources signal once more; with the watch gone neither may reach the callback, and half a
  // second of events gives a stray report time to show.
  dbusCall(kLogin1, session, iface, QStringLiteral("Lock"));
  emitActive(true);
  waitFor([] { return false; }, {std::chrono::milliseconds(500), WaitBetween::Events});
  EXPECT_TRUE(reports.empty());
  qputenv("XDG_SESSION_ID", oldSession);
}
