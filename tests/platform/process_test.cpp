// Child processes: the time limit of a run, supervised children's exits, detached children that init reaps,
// and no descriptor of ours reaching a child whichever way it starts.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace proc = platform::process;

const std::string kSh = "/bin/sh";

// The text a child wrote to path (ending in a newline), waited for a while.
QByteArray waitForLine(const QString& path) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray text = f.readAll();
      if (text.endsWith('\n')) return text.trimmed();
    }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

bool gone(pid_t pid) { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

// A descriptor opened the careless way (no close-on-exec), closed with the test.
struct LeakyFd {
  int fd = ::open("/dev/null", O_RDONLY);
  ~LeakyFd() { ::close(fd); }
};

}  // namespace

TEST(Process, RunReportsTheExitAndTheOutput) {
  struct Case {
    const char* script;
    bool capture;
    int exitCode;
    int signal;
    std::string output;
  } cases[] = {
      {"exit 0", false, 0, 0, ""},
      {"exit 3", false, 3, 0, ""},
      {"echo one; echo two", true, 0, 0, "one\ntwo\n"},
      {"echo unseen", false, 0, 0, ""},
      {"kill -TERM $$", false, -1, SIGTERM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = proc::run(kSh, {"sh", "-c", c.script}, 10s, c.capture);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.ok(), c.exitCode == 0);
  }
  const auto missing = proc::run("/nonexistent/program", {"program"}, 1s);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.ok());
}

TEST(Process, ARunPastItsTimeLimitIsKilledAndReaped) {
  TempDir dir;
  const QString pidFile = dir.file("pid");
  const auto started = std::chrono::steady_clock::now();
  const auto r = proc::run(kSh, {"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pidFile.toStdString()}, 300ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the sleep's 30 s
  const pid_t pid = waitForLine(pidFile).toInt();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));  // killed and waited for: not even a zombie
}

TEST(Process, ASupervisedChildsExitStatusAndSignal) {
  {
    proc::Child child;
    std::string err;
    ASSERT_TRUE(child.start(kSh, {"sh", "-c", "exit 7"}, {}, err)) << err;
    EXPECT_TRUE(child.reap(true));
    EXPECT_EQ(child.exitStatus(), 7);
    EXPECT_EQ(child.exitSignal(), 0);
  }
  {
    proc::Child child;
    std::string err;
    ASSERT_TRUE(child.start("/bin/sleep", {"sleep", "30"}, {}, err)) << err;
    EXPECT_FALSE(child.reap(false));  // still running
    EXPECT_EQ(child.exitStatus(), -1);
    child.signal(SIGTERM);
    EXPECT_TRUE(child.reap(true));
    EXPECT_EQ(child.exitSignal(), SIGTERM);
    EXPECT_EQ(child.exitStatus(), 128 + SIGTERM);
    child.signal(SIGKILL);  // once reaped a no-op, whoever has the pid now
    EXPECT_TRUE(gone(child.pid()));
  }
  pid_t pid = -1;
  {
    proc::Child child;
    std::string err;
    ASSERT_TRUE(child.start("/bin/sleep", {"sleep", "30"}, {}, err)) << err;
    pid = child.pid();
  }
  EXPECT_TRUE(gone(pid));  // the destructor killed and reaped it
  proc::Child missing;
  std::string err;
  EXPECT_FALSE(missing.start("/nonexistent/program", {"program"}, {}, err));
  EXPECT_FALSE(err.empty());
}

TEST(Process, ADetachedChildLeavesNothingOfOursToReap) {
  TempDir dir;
  const QString out = dir.file("out");
  // It reports its pid and its session, and lives on a while after the spawn returned.
  ASSERT_TRUE(proc::spawnDetached(
      kSh, {"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; sleep 1",
            out.toStdString()}));
  // The middle process is reaped already and the program is not our child, running or exited.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const QList<QByteArray> words = waitForLine(out).split(' ');
  ASSERT_EQ(words.size(), 2);
  EXPECT_GT(words[0].toInt(), 0);
  EXPECT_NE(words[1].toInt(), ::getsid(0));  // a session of its own
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_FALSE(proc::spawnDetached("/nonexistent/program", {"program"}));
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
  LeakyFd leaky;
  ASSERT_GE(leaky.fd, 3);
  const std::string probe = "[ -e /dev/fd/" + std::to_string(leaky.fd) + " ] && echo leaked || echo clean";
  TempDir dir;

  const auto r = proc::run(kSh, {"sh", "-c", probe}, 10s, true);
  EXPECT_EQ(r.output, "clean\n") << "run";

  int out[2];
  ASSERT_TRUE(proc::makePipe(out));
  {
    proc::Child child;
    std::string err;
    ASSERT_TRUE(child.start(kSh, {"sh", "-c", probe}, {proc::kDevNull, out[1], proc::kDevNull}, err)) << err;
    ::close(out[1]);
    EXPECT_TRUE(child.reap(true));
    char buf[64] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "clean\n") << "supervised";
  }

  const QString file = dir.file("detached");
  ASSERT_TRUE(proc::spawnDetached(kSh, {"sh", "-c", "(" + probe + ") > \"$0\"", file.toStdString()}));
  EXPECT_EQ(waitForLine(file), "clean") << "detached";
}

TEST(Process, ADetachedChildGetsTheDescriptorsItIsGiven) {
  TempDir dir;
  const QString file = dir.file("out");
  const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(proc::spawnDetached(kSh, {"sh", "-c", "echo to-out; echo to-err >&2"}, {proc::kDevNull, fd, fd}));
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + 10s;
  QByteArray text;
  while (std::chrono::steady_clock::now() < until) {
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    if (text.count('\n') >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(text, "to-out\nto-err\n");
}
