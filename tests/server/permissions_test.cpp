// The probe child's answers against the sticky grants: a real child process (a script standing in for the
// host's --tcc-probe) on the manual clock.
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#include "server/host_state.h"
#include "server/permissions.h"
#include "server/phone_channel.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

class SilentPhone : public PhoneChannel {
 public:
  void send(const QJsonObject&, ConnectionId, bool) override {}
  void sendLine(const QByteArray&, ConnectionId) override {}
  std::optional<QByteArray> wireBytes(const QByteArray& line) override { return line; }
  void sendBytes(ConnectionId, const QByteArray&, std::function<void()> done) override { done(); }
  void cancel(ConnectionId) override {}
  ConnectionId liveConnection() const override { return 0; }
  bool sessionOpen() const override { return false; }
  int64_t helloVersion() const override { return 0; }
  HelloAnswer answerHello(int64_t) override { return HelloAnswer::answered; }
  QJsonObject hiCommon() const override { return {}; }
};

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
    SilentPhone phone;
    HostState state;
    ProbeScript probe;
    HostPermissions perms(phone, state, probe.path());

    probe.answer(c.first);
    perms.refreshFreshGrants();
    const bool firstInput = c.first & 3;
    ASSERT_TRUE(runUntil(clock.clock, [&] {
      return firstInput ? state.accessibilityGranted() : state.screenGranted();
    }));

    // The next probe may start only once 2 s have passed since the last one finished.
    clock.clock.advanceSeconds(2.5);
    probe.answer(c.second);
    perms.refreshFreshGrants();
    ASSERT_TRUE(runUntil(clock.clock, [&] {
      return firstInput ? state.screenGranted() : state.accessibilityGranted();
    }));
    EXPECT_TRUE(state.accessibilityGranted());
    EXPECT_TRUE(state.screenGranted());
    EXPECT_FALSE(state.accessibilityTrusted());
    EXPECT_FALSE(state.screenRecordingTrusted());
  }
}

}  // namespace
