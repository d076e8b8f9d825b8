// The probe child's answers against the sticky grants: a real child process (a script standing in for the
// host's --tcc-probe) on the manual clock. The watch's checks against a real X server.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/linux_backends.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "support/fake_phone.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/xvfb.h"

namespace {

// A probe whose exit status is read from a file at each run, so one test can change its answer.
class ProbeScript {
 public:
  ProbeScript() {
    QFile f(path());
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexit $(cat \"$(dirname \"$0\")/status\")\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString path() const { return dir.file("probe"); }
  void answer(int status) {
    QFile f(dir.file("status"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::number(status));
  }

 private:
  TempDir dir;
};

// Runs the main queue until `done` holds (the probe's answer hops back to it from the probe's worker).
template <class Pred>
bool runUntil(base::ManualClock& clock, Pred done) {
  for (int i = 0; i < 500; ++i) {
    clock.runPending();
    if (done()) return true;
    QThread::msleep(10);
  }
  return false;
}

// A probe that misses a grant the previous one reported leaves it granted; the in-process flags (which the
// phone reads) are untouched by the probe either way.
TEST(PermissionProbeTest, AGrantOnceSeenIsNeverTakenBack) {
  struct Case {
    const char* name;
    int first, second;
  };
  const Case cases[] = {
      {"input seen, then only the screen", 3, 4},
      {"screen seen, then only input", 4, 1},
      {"input by posting only, then only the screen", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedManualClock clock;
    FakePhone phone;
    HostState state;
    ProbeScript probe;
    const auto grants = platform::makeX11Permissions();
    HostPermissions perms(phone, state, *grants, probe.path());

    probe.answer(c.first);
    perms.refreshFreshGrants();
    const bool firstInput = c.first & 3;
    ASSERT_TRUE(
        runUntil(clock.clock, [&] { return firstInput ? state.accessibilityGranted() : state.screenGranted(); }));

    // The next probe may start only once 2 s have passed since the last one finished.
    clock.clock.advanceSeconds(2.5);
    probe.answer(c.second);
    perms.refreshFreshGrants();
    ASSERT_TRUE(
        runUntil(clock.clock, [&] { return firstInput ? state.screenGranted() : state.accessibilityGranted(); }));
    EXPECT_TRUE(state.accessibilityGranted());
    EXPECT_TRUE(state.screenGranted());
    EXPECT_FALSE(state.accessibilityTrusted());
    EXPECT_FALSE(state.screenRecordingTrusted());
  }
}

// The X server's open sockets: one for each client, beside those it listens on.
qsizetype xServerSockets(const XvfbServer& x) {
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(x.pid()));
  qsizetype n = 0;
  for (const QFileInfo& fd : fds.entryInfoList(QDir::System))
    if (fd.symLinkTarget().contains(QLatin1String("socket:"))) ++n;
  return n;
}

// The ids of the System V shared-memory segments a process made that still exist.
std::vector<long> segmentsMadeBy(pid_t pid) {
  QFile f(QStringLiteral("/proc/sysvipc/shm"));
  std::vector<long> ids;
  if (!f.open(QIODevice::ReadOnly)) return ids;
  // key shmid perms size cpid lpid ...
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() > 4 && fields[4] == QByteArray::number(pid)) ids.push_back(fields[1].toLong());
  }
  return ids;
}

// The wizard's watch asks for both checks every 0.6 s. Every check of the watch goes over one X connection
// and grabs into one shared-memory segment, and both go when the watch ends.
TEST(PermissionWatchTest, ChecksShareOneConnectionAndOneSegmentUntilTheWatchEnds) {
  TempDir dir;
  XvfbServer x(QStringLiteral("320x240x24"), {QStringLiteral("-audit"), QStringLiteral("4")}, dir.file("xvfb.log"));
  ASSERT_TRUE(x.ok());
  base::ScopedManualClock clock;
  FakePhone phone;
  HostState state;
  const auto grants = platform::makeX11Permissions();
  HostPermissions perms(phone, state, *grants, QString());
  const pid_t self = ::getpid();
  const qsizetype clientsBefore = xServerSockets(x);
  ASSERT_EQ(x.connectionsFrom(self), 0);
  ASSERT_TRUE(segmentsMadeBy(self).empty());

  std::optional<long> segment;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each check publishes both flags again; clearing them shows when it has.
    state.setAccessibilityTrusted(false);
    state.setScreenRecordingTrusted(false);
    perms.refreshInBackground();
    ASSERT_TRUE(runUntil(clock.clock, [&] { return state.accessibilityTrusted() && state.screenRecordingTrusted(); }));
    EXPECT_EQ(xServerSockets(x), clientsBefore + 1) << "the connection stays open between checks";
    const std::vector<long> segments = segmentsMadeBy(self);
    ASSERT_EQ(segments.size(), 1u);
    if (!segment) segment = segments[0];
    EXPECT_EQ(segments[0], *segment) << "the first check's segment serves the later ones";
  }
  EXPECT_EQ(x.connectionsFrom(self), 1);

  perms.endBackgroundChecks();
  EXPECT_TRUE(waitFor([&] { return xServerSockets(x) == clientsBefore; }))
      << xServerSockets(x) << " sockets, " << clientsBefore << " before";
  EXPECT_TRUE(waitFor([&] { return segmentsMadeBy(self).empty(); }));

  // A watch that starts again opens its own connection.
  state.setAccessibilityTrusted(false);
  perms.refreshInBackground();
  ASSERT_TRUE(runUntil(clock.clock, [&] { return state.accessibilityTrusted(); }));
  EXPECT_EQ(x.connectionsFrom(self), 2);
}

}  // namespace
