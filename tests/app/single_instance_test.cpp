// One running copy per user, with real processes: each peer is a separate run of a small program built on
// the host's own single-instance code, in a private runtime folder.
#include "app/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/file.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QDir>
#include <functional>
#include <memory>

#include "gui_app.h"
#include "support/temp_dir.h"

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    guiApp();  // the one application object of this test program
  }

  // Starts a peer and waits for its ready line.
  std::unique_ptr<QProcess> startPeer(const QStringList& extra = {}, const QProcessEnvironment& env = {}) {
    auto p = std::make_unique<QProcess>();
    if (!env.isEmpty()) p->setProcessEnvironment(env);
    p->start(QStringLiteral(SINGLE_INSTANCE_PEER_BIN),
             extra.value(0) == QLatin1String("default") ? extra : QStringList{dir.path()} + extra);
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }
  static QByteArray readyLine(QProcess& p, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!p.canReadLine() && t.elapsed() < ms) p.waitForReadyRead(100);
    return p.readLine().trimmed();
  }
  // Waits until the peer is about to end the other copies: its start-up, slow on a loaded machine or under
  // a sanitizer, is not part of any deadline.
  static bool takingOver(QProcess& p, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    QByteArray err;
    while (!err.contains("taking over\n") && t.elapsed() < ms) {
      p.waitForReadyRead(100);
      err += p.readAllStandardError();
    }
    return err.contains("taking over\n");
  }
  static void stop(QProcess& p) {
    p.kill();
    p.waitForFinished(5000);
  }

  TempDir dir;
};

TEST_F(SingleInstanceTest, ASecondCopyMakesTheFirstQuitWithinTheDeadline) {
  auto first = startPeer();
  ASSERT_EQ(readyLine(*first), "ready");

  auto second = startPeer();
  ASSERT_TRUE(takingOver(*second));
  QElapsedTimer sinceAsked;
  sinceAsked.start();
  ASSERT_TRUE(first->waitForFinished(3000)) << "the first copy is still running";
  EXPECT_LT(sinceAsked.elapsed(), 3000);
  // It quit on the request (a clean exit), it was not killed.
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);
  EXPECT_EQ(readyLine(*second), "ready");
  EXPECT_EQ(second->state(), QProcess::Running);

  // The new copy now holds the lock: a third one ends it in turn.
  auto third = startPeer();
  ASSERT_TRUE(takingOver(*third));
  ASSERT_TRUE(second->waitForFinished(3000));
  EXPECT_EQ(readyLine(*third), "ready");
  stop(*third);
}

TEST_F(SingleInstanceTest, ACopyThatDoesNotQuitIsKilledAtTheDeadline) {
  auto stuck = startPeer({QStringLiteral("hang")});
  ASSERT_EQ(readyLine(*stuck), "ready");

  auto second = startPeer();
  QElapsedTimer sinceSecond;  // from before it can ask: a lower bound on the stuck copy's time
  sinceSecond.start();
  ASSERT_TRUE(takingOver(*second));
  EXPECT_EQ(readyLine(*second, 8000), "ready");
  ASSERT_TRUE(stuck->waitForFinished(1000));
  EXPECT_EQ(stuck->exitStatus(), QProcess::CrashExit);
  EXPECT_GE(sinceSecond.elapsed(), 2900) << "killed before it had its time to quit";
  stop(*second);
}

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool ended(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return true;
  const QByteArray s = f.readAll();
  return s.mid(s.lastIndexOf(')') + 2, 1) == "Z";
}

// A copy lets go of its lock before the rest of its teardown, and its phone port goes only with the process:
// the new copy is ready only once the old one has ended, by itself or killed at the deadline; also when the
// old one was already quitting (its lock free) as the new one started.
TEST_F(SingleInstanceTest, TheNewCopyIsReadyOnlyOnceTheOldOneHasEnded) {
  const struct {
    const char* linger;  // seconds between letting go of the lock and ending
    bool quitting;       // told to quit, and its lock free, before the new copy starts
    QProcess::ExitStatus end;
  } cases[] = {
      {"1.0", false, QProcess::NormalExit},
      {"10", false, QProcess::CrashExit},
      {"1.0", true, QProcess::NormalExit},
      {"10", true, QProcess::CrashExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.linger) + (c.quitting ? " quitting" : ""));
    auto old = startPeer({QStringLiteral("linger"), QString::fromLatin1(c.linger)});
    ASSERT_EQ(readyLine(*old), "ready");
    if (c.quitting) {
      QLocalSocket ask;
      ask.connectToServer(dir.file(QStringLiteral("quillora-host.sock")));
      ASSERT_TRUE(ask.waitForConnected(2000));
      ask.write("quit\n");
      ASSERT_TRUE(ask.waitForBytesWritten(2000));
      const int fd =
          ::open(QFile::encodeName(dir.file(QStringLiteral("quillora-host.lock"))).constData(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      bool free = false;
      for (int i = 0; i < 250 && !free; ++i) {
        free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!free) QThread::msleep(20);
      }
      ::close(fd);
      ASSERT_TRUE(free) << "the old copy kept its lock";
      ASSERT_FALSE(ended(old->processId())) << "gone already: nothing to wait for";
    }
    auto second = startPeer();
    ASSERT_TRUE(takingOver(*second));
    EXPECT_EQ(readyLine(*second, 8000), "ready");
    EXPECT_TRUE(ended(old->processId())) << "ready while the old copy still runs";
    ASSERT_TRUE(old->waitForFinished(1000));
    EXPECT_EQ(old->exitStatus(), c.end);
    stop(*second);
  }
}

// The lock holder named in the file is another program of this user (a reused pid looks like this): it is
// asked nothing, signalled nothing, and outlives the newcomer's deadline.
TEST_F(SingleInstanceTest, AProcessThatIsNotTheHostIsNeverSignalled) {
  const QString lock = dir.file(QStringLiteral("quillora-host.lock"));
  QProcess holder;
  holder.start(QStringLiteral("flock"), {QStringLiteral("-n"), lock, QStringLiteral("sleep"), QStringLiteral("30")});
  ASSERT_TRUE(holder.waitForStarted(5000));
  QFile stat(QStringLiteral("/proc/%1/stat").arg(holder.processId()));
  // Wait until flock holds the lock, then name it the holder with its true start time.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (taken) break;
    QThread::msleep(20);
  }
  ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
  const QByteArray s = stat.readAll();
  const QByteArray started = s.mid(s.lastIndexOf(')') + 2).split(' ').at(19);
  QFile content(lock);
  ASSERT_TRUE(content.open(QIODevice::WriteOnly | QIODevice::Truncate));
  content.write(QByteArray::number(holder.processId()) + ' ' + started + '\n');
  content.close();

  auto peer = startPeer();
  EXPECT_EQ(readyLine(*peer, 8000), "ready nolock");
  EXPECT_EQ(holder.state(), QProcess::Running) << "a process that is not the host was ended";
  stop(*peer);
  holder.kill();
  holder.waitForFinished(5000);
}

// The folder of the lock is the user's, whatever the environment of each start says: two starts of one user
// with different XDG_RUNTIME_DIR, TMPDIR and HOME still meet, and the second takes over. Each case lays out
// the machine's folders in a mount namespace of its own (a private /run/user and /tmp), in which both peers
// run; `expected` is where the lock must be found there.
TEST_F(SingleInstanceTest, TheLockIsFoundByTheUserWhateverTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  const uid_t uid = ::getuid();
  const QString id = QString::number(uid);
  const passwd* me = ::getpwuid(uid);
  ASSERT_TRUE(me && me->pw_dir);
  const QString home = QString::fromLocal8Bit(me->pw_dir);
  const QString run = dir.file(QStringLiteral("run")), ownHome = dir.file(QStringLiteral("home"));
  ASSERT_TRUE(QDir().mkpath(run) && QDir().mkpath(ownHome));
  ASSERT_EQ(::chmod(QFile::encodeName(run).constData(), 0700), 0);
  // The test's folders take the places of the user's runtime folder and home; /tmp is a fresh one.
  const QString runtimeFolder =
      QStringLiteral("mkdir -m 0700 /run/user/%1 && mount --bind '%2' /run/user/%1 && ").arg(id, run);
  const QString tmpName = QStringLiteral("/tmp/quillora-host-") + id;
  const struct {
    const char* name;
    QString run, tmp;  // shell commands: before /tmp is a fresh one (the test's folder lies there), after
    QString expected;
  } cases[] = {
      {"the login manager's runtime folder", runtimeFolder, {}, QStringLiteral("/run/user/%1").arg(id)},
      {"no runtime folder", {}, {}, tmpName},
      {"a runtime folder open to others", QStringLiteral("mkdir -m 0755 /run/user/%1 && ").arg(id), {}, tmpName},
      {"the name in /tmp taken by another user",
       {},
       QStringLiteral("mkdir -m 0700 %1 && chown 65534:65534 %1 && ").arg(tmpName),
       home + "/.local/state/quillora-host"},
      {"the name in /tmp a link to another folder",
       {},
       QStringLiteral("mkdir -m 0700 /tmp/elsewhere && ln -s /tmp/elsewhere %1 && ").arg(tmpName),
       home + "/.local/state/quillora-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), run + "/quillora-host.lock", ownHome + "/.local"});
    QProcess ns;
    ns.start(QStringLiteral("unshare"),
             {"--mount", "/bin/sh", "-c",
              QStringLiteral("mkdir -p /run/user && mount -t tmpfs -o mode=0755 tmpfs /run/user && "
                             "mount --bind '%1' '%2' && : > /run/user/peer && mount --bind '%3' /run/user/peer && ")
                      .arg(ownHome, home, QStringLiteral(SINGLE_INSTANCE_PEER_BIN)) +
                  c.run + QStringLiteral("mount -t tmpfs -o mode=1777 tmpfs /tmp && ") + c.tmp +
                  QStringLiteral("echo laid out && exec sleep 60")});
    ASSERT_TRUE(ns.waitForStarted(5000));
    ASSERT_EQ(readyLine(ns), "laid out") << ns.readAllStandardError().toStdString();
    const QString inside = QStringLiteral("/proc/%1/root").arg(ns.processId());
    auto peer = [&](const QProcessEnvironment& env) {
      auto p = std::make_unique<QProcess>();
      p->setProcessEnvironment(env);
      // The namespace's own root too: entering a mount namespace alone puts a process at that namespace's
      // root, which inside a chroot is not the test's. The peer runs from where the namespace keeps it: the
      // build may lie under the /tmp it hides.
      p->start(QStringLiteral("nsenter"), {QStringLiteral("--target=%1").arg(ns.processId()), "--mount", "--root",
                                           "--wd", "--", QStringLiteral("/run/user/peer"), QStringLiteral("default")});
      EXPECT_TRUE(p->waitForStarted(5000));
      return p;
    };
    QProcessEnvironment set = QProcessEnvironment::systemEnvironment(), unset = set;
    set.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
    set.insert(QStringLiteral("HOME"), ownHome);
    unset.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    unset.insert(QStringLiteral("TMPDIR"), dir.path());
    unset.insert(QStringLiteral("HOME"), dir.path());
    unset.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());

    auto first = peer(set);
    ASSERT_EQ(readyLine(*first), "ready") << first->readAllStandardError().toStdString();
    auto second = peer(unset);
    ASSERT_TRUE(takingOver(*second));
    EXPECT_TRUE(first->waitForFinished(3000)) << "two copies run side by side";
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(readyLine(*second), "ready");
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(inside + c.expected + "/quillora-host.lock").constData(), &st), 0)
        << "no lock in " << c.expected.toStdString();
    ASSERT_EQ(::lstat(QFile::encodeName(inside + c.expected).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stop(*first);
    stop(*second);
    stop(ns);
  }
}

}  // namespace
