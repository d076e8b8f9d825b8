// The advertiser's worker is joined when the advertiser goes, whatever the system bus is doing.
#include "platform/advertiser.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/host_log_text.h"
#include "support/temp_dir.h"

namespace {

// How many threads of this process carry `name`.
int threadsNamed(const QByteArray& name) {
  int n = 0;
  // The kernel lists one directory per live thread here, and its comm file holds the thread's name
  // followed by a newline, hence the trim. A thread that ends between the listing and the open is
  // not counted.
  for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++n;
  }
  return n;
}

class AdvertiserWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void TearDown() override {
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  void useBusAt(const QString& socketPath) { qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socketPath).toUtf8()); }
  // Polls the log file for up to ten seconds, since the line is written from the worker's side at
  // a time of its own.
  bool logSays(const QString& line) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
      if (hostLogText(dir.file("host.log")).contains(line)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  TempDir dir;
  QByteArray saved;
};

}  // namespace

TEST_F(AdvertiserWorker, WaitingForABusThatIsMissing) {
  useBusAt(dir.file("no-bus"));
  auto adv = platform::makeAdvertiser();
  ASSERT_TRUE(logSays(QStringLiteral("Bonjour: the system bus does not answer")));
  EXPECT_EQ(threadsNamed("quillora.avahi"), 1);  // waiting to try again
  adv.reset();
  // Counted straight after reset(), with no wait: the worker has to be joined by the time the
  // destructor returns.
  EXPECT_EQ(threadsNamed("quillora.avahi"), 0);
}

TEST_F(AdvertiserWorker, CheckingABusThatNeverAnswers) {
  // A socket that accepts and never speaks: the worker is inside its check when the advertiser goes.
  const QByteArray path = QFile::encodeName(dir.file("hung-bus"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminator is not copied; sa was zeroed, so the path still ends in a null byte.
  memcpy(sa.sun_path, path.constData(), size_t(path.size()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections up to the backlog by itself, so the worker can connect
  // although accept() is not called here.
  ASSERT_EQ(::listen(listener, 4), 0);
  useBusAt(dir.file("hung-bus"));
  auto adv = platform::makeAdvertiser();
  EXPECT_EQ(threadsNamed("quillora.avahi"), 1);
  adv.reset();
  EXPECT_EQ(threadsNamed("quillora.avahi"), 0);
  ::close(listener);
}
