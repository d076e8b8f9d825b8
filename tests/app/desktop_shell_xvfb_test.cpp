// The host on a real X server: its tray icon docks in a running tray (Debian's trayer), and without a tray
// its menu window opens at start, whose buttons a user of assistive technology finds by name and presses
// (AT-SPI on a private session bus). The host runs in a network namespace of its own: its phone port stays
// private to the test.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "support/atspi_bus.h"
#include "support/dbus_test_bus.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/xvfb.h"

namespace {

const QString kFixedLog = QStringLiteral("/tmp/quillorahost.log");
// Deadlines, not budgets: the host of the ThreadSanitizer build starts and quits several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kPatienceMs = 45000;
#else
constexpr int kPatienceMs = 15000;
#endif

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Polls another process; no timer of the code under test is involved.
const WaitPolicy kShown{std::chrono::milliseconds(kPatienceMs), WaitBetween::Sleep, std::chrono::milliseconds(50)};

bool visible(const QString& title) {
  return !run(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"}).trimmed().isEmpty();
}

// The root's children whose class is the host's, with their sizes ("340x158").
QStringList topLevelHostWindows() {
  QStringList sizes;
  static const QRegularExpression line(
      QStringLiteral(R"(^     0x[0-9a-f]+ .*\("QuilloraHost" "Quillora Host"\)\s+(\d+x\d+))"));
  for (const QString& l : run(QStringLiteral("xwininfo"), {"-root", "-tree"}).split('\n')) {
    const auto m = line.match(l);
    if (m.hasMatch()) sizes << m.captured(1);
  }
  return sizes;
}

// True when a window of the host's class sits inside trayer's panel.
bool dockedInTray() {
  bool inPanel = false;
  int panelIndent = 0;
  for (const QString& l : run(QStringLiteral("xwininfo"), {"-root", "-tree"}).split('\n')) {
    const int indent = int(l.size() - l.trimmed().size());
    if (l.contains(QStringLiteral("(\"panel\" \"trayer\")"))) {
      inPanel = true;
      panelIndent = indent;
      continue;
    }
    if (inPanel && indent <= panelIndent && l.contains(QStringLiteral("0x"))) inPanel = false;
    if (inPanel && l.contains(QStringLiteral("(\"QuilloraHost\""))) return true;
  }
  return false;
}

QString windowOf(const QString& title) {
  return run(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"})
      .split('\n')
      .value(0)
      .trimmed();
}

// The first of the window's types (_NET_WM_WINDOW_TYPE_NORMAL, ..._UTILITY).
QString windowType(const QString& title) {
  const QString out = run(QStringLiteral("xprop"), {"-id", windowOf(title), "_NET_WM_WINDOW_TYPE"});
  static const QRegularExpression first(QStringLiteral("= (_NET_WM_WINDOW_TYPE_[A-Z]+)"));
  return first.match(out).captured(1);
}

// How often the thread has gone to sleep of its own accord so far: each wake-up of an idle event loop is one.
qint64 voluntarySwitches(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/task/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("voluntary_ctxt_switches:")) return line.mid(24).trimmed().toLongLong();
  }
  return -1;
}

// The state letter of /proc/<pid>/stat: 'T' stopped, 'Z' ended and not yet reaped.
char processState(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return '?';
  const QByteArray stat = f.readAll();
  const qsizetype close = stat.lastIndexOf(')');
  return close > 0 && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Whether the process's network namespace (the host runs in one of its own) has a socket listening on TCP
// port 50808: exact, where the shared host log is written by every host of a parallel test run.
bool listensOnPhonePort(qint64 pid) {
  for (const char* table : {"tcp", "tcp6"}) {
    QFile f(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() > 3 && fields[1].endsWith(":C678") && fields[3] == "0A") return true;
    }
  }
  return false;
}

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    QDir().mkpath(dir.file("home"));
    QDir().mkpath(dir.file("run"));
    QFile::setPermissions(dir.file("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A bus on a path, not an abstract socket: the host's network namespace has abstract sockets of its own.
    bus = std::make_unique<DbusTestBus>("unix:path=" + dir.file("bus"));
    ASSERT_TRUE(bus->ok());
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + dir.file("bus"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.file("run"));
    env.insert(QStringLiteral("HOME"), dir.file("home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.file("home/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.file("home/.local/share"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=" + dir.file("no-system-bus"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    atspi = std::make_unique<AtspiBus>(env);
    ASSERT_TRUE(atspi->ok());
    // The bind needs both ends to exist; the fixed path is where any host would make its log anyway.
    for (const QString& log : {hostLog(), kFixedLog}) {
      const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << log.toStdString();
      ::close(fd);
    }
  }
  void TearDown() override {
    auto end = [](QProcess& p) {
      if (p.state() == QProcess::NotRunning) return;
      p.terminate();
      if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
      }
    };
    end(host);
    end(tray);
    atspi.reset();  // the bus it was started on goes last
    bus.reset();
  }
  // Asks the host to close the window, as a window manager's close button does.
  void closeWindow(const QString& title) {
    QProcess p;
    auto e = env;
    e.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(QUILLORA_SOURCE_DIR "/tests/e2e"));
    p.setProcessEnvironment(e);
    p.start(QStringLiteral("/usr/bin/python3"),
            {"-c", QStringLiteral("import xclient; xclient.close_window('%1', %2)").arg(x.display(), windowOf(title))});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  void startTray() {
    tray.setProcessEnvironment(env);
    tray.start(QStringLiteral("trayer"),
               {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "24"});
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(waitFor(
        [] {
          return run(QStringLiteral("xwininfo"), {"-root", "-tree"}).contains("(\"panel\" \"trayer\")");
        },
        kShown));
  }
  // A real key press (XTest) into the window, once it has the input focus.
  void key(const QString& title, const QString& keysym) {
    const QString id = windowOf(title);
    ASSERT_FALSE(id.isEmpty()) << title.toStdString();
    run(QStringLiteral("xdotool"), {"windowfocus", "--sync", id});
    run(QStringLiteral("xdotool"), {"key", keysym});
  }
  // Each copy of the host a test starts has a network namespace of its own (so its phone port is its own)
  // and writes its log to the test's own file, bound over the host's fixed log path in a mount namespace of
  // its own: the hosts of tests that run at once would otherwise mix their lines in the one /tmp file, and a
  // test could take another's line for its own host's.
  QString hostLog() const { return dir.file("host.log"); }
  // The copies of one test meet at one lock, in the test's own folder: it stands in for the user's runtime
  // folder, which the host finds by its user id whatever its environment says.
  void startCopy(QProcess& p) {
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("unshare"),
            {"--net", "--mount", "/bin/sh", "-c",
             QStringLiteral("mkdir -p /run/user && mount -t tmpfs -o mode=0755 tmpfs /run/user && "
                            "mkdir -m 0700 /run/user/$(id -u) && mount --bind \"$2\" /run/user/$(id -u) && "
                            "mount --bind \"$0\" %1 && exec \"$1\"")
                 .arg(kFixedLog),
             hostLog(), QStringLiteral(QUILLORA_BINARY_DIR "/QuilloraHost/QuilloraHost"), dir.file("run")});
  }
  void startHost() {
    logStart = QFileInfo(hostLog()).size();
    startCopy(host);
    ASSERT_TRUE(host.waitForStarted());
  }
  QString logSinceStart() {
    QFile f(hostLog());
    if (!f.open(QIODevice::ReadOnly) || !f.seek(logStart)) return {};
    return QString::fromUtf8(f.readAll());
  }
  bool press(const QString& button, const QString& window = {}) {
    QProcess p;
    auto e = env;
    e.insert(QStringLiteral("ATSPI_PRESS_SECONDS"), QString::number(kPatienceMs / 1000 * 2 / 3));
    p.setProcessEnvironment(e);
    QStringList args{QStringLiteral(QUILLORA_SOURCE_DIR "/tests/app/atspi_press.py"), button};
    if (!window.isEmpty()) args << window;
    p.start(QStringLiteral("/usr/bin/python3"), args);
    p.waitForFinished(kPatienceMs + 5000);
    if (p.exitCode() != 0) ADD_FAILURE() << p.readAllStandardError().toStdString();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  TempDir dir;
  // With a line in its log for each client that connects.
  XvfbServer x{QStringLiteral("1280x800x24"), {QStringLiteral("-audit"), QStringLiteral("4")}, dir.file("xvfb.log")};
  std::unique_ptr<DbusTestBus> bus;
  QProcess tray, host;
  std::unique_ptr<AtspiBus> atspi;
  QProcessEnvironment env;
  qint64 logStart = 0;
};

TEST_F(DesktopShell, TrayIconDocksInARunningTray) {
  startTray();
  startHost();
  EXPECT_TRUE(waitFor(dockedInTray, kShown)) << run(QStringLiteral("xwininfo"), {"-root", "-tree"}).toStdString();
  EXPECT_TRUE(topLevelHostWindows().filter(QRegularExpression("^340x")).isEmpty())
      << "no menu window while the tray shows the icon";
}

// A panel that starts after the host (a start at login races it): the icon docks when the tray comes, the
// stand-in menu window goes; when the tray goes the window is back.
TEST_F(DesktopShell, AnXEmbedTrayThatComesLaterGetsTheIcon) {
  startHost();
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora Host")); }, kShown));
  QThread::sleep(3);
  startTray();
  EXPECT_TRUE(waitFor(dockedInTray, kShown)) << run(QStringLiteral("xwininfo"), {"-root", "-tree"}).toStdString();
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Quillora Host")); }, kShown))
      << "the stand-in window closes";
  tray.terminate();
  ASSERT_TRUE(tray.waitForFinished(5000));
  EXPECT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora Host")); }, kShown))
      << "no tray: the window is back";
  EXPECT_TRUE(logSinceStart().contains(QStringLiteral("tray: the tray went away")));
}

// The same with a StatusNotifier host on the session bus: the host's item registers with the watcher.
TEST_F(DesktopShell, AStatusNotifierWatcherThatComesLaterGetsTheItem) {
  startHost();
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora Host")); }, kShown));
  QProcess watcher;
  watcher.setProcessEnvironment(env);
  watcher.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(QUILLORA_SOURCE_DIR "/tests/app/status_notifier_watcher.py")});
  ASSERT_TRUE(watcher.waitForStarted());
  QString out;
  auto saw = [&](const char* what) {
    return waitFor(
        [&] {
          watcher.waitForReadyRead(20);
          out += QString::fromUtf8(watcher.readAllStandardOutput());
          return out.contains(QLatin1String(what));
        },
        kShown);
  };
  ASSERT_TRUE(saw("ready")) << watcher.readAllStandardError().toStdString();
  EXPECT_TRUE(saw("item ")) << out.toStdString() << logSinceStart().toStdString();
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Quillora Host")); }, kShown))
      << "the stand-in window closes";
  watcher.terminate();
  ASSERT_TRUE(watcher.waitForFinished(5000));
  EXPECT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora Host")); }, kShown))
      << "no tray: the window is back";
}

// Without a tray the stand-in window can be dismissed from the keyboard (Escape) or with its own Close.
// A wizard closed with its title bar's button stops its picture's frame tick and its grant watch: over 5 s
// the host's main thread wakes no more often than before the wizard opened, and the X server has the same
// number of clients as then. While it was open, its grant watch checked over one X connection.
TEST_F(DesktopShell, AClosedWizardCostsNothing) {
  startHost();
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));
  key(QStringLiteral("Welcome to Quillora Host"), QStringLiteral("Escape"));
  ASSERT_TRUE(waitFor([] { return !visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));
  const qint64 pid = host.processId();
  auto xClients = [&] { return QDir(QStringLiteral("/proc/%1/fd").arg(x.pid())).entryList(QDir::System).size(); };
  auto wakesOver5s = [&] {
    const qint64 from = voluntarySwitches(pid);
    QThread::sleep(5);
    return voluntarySwitches(pid) - from;
  };
  QThread::sleep(1);
  const auto clientsBefore = xClients();
  const qint64 idle = wakesOver5s();
  ASSERT_GE(idle, 0);

  const qsizetype connectionsBefore = x.connectionsFrom(pid);
  ASSERT_GE(connectionsBefore, 1);
  ASSERT_TRUE(press(QStringLiteral("Check permissions…")));
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Set up Quillora Host")); }, kShown));
  QThread::sleep(2);
  closeWindow(QStringLiteral("Set up Quillora Host"));
  ASSERT_TRUE(waitFor([] { return !visible(QStringLiteral("Set up Quillora Host")); }, kShown));
  EXPECT_EQ(x.connectionsFrom(pid), connectionsBefore + 1) << "the watch ticked about 3 times";
  QThread::sleep(1);
  const qint64 closed = wakesOver5s();
  // 10 %, and a few wake-ups of slack where an idle host wakes so seldom that 10 % is less than one.
  EXPECT_LE(closed, idle + std::max<qint64>(idle / 10, 5)) << "idle: " << idle << ", after the wizard: " << closed;
  EXPECT_EQ(xClients(), clientsBefore);
}

// An older copy that does not answer (stopped) is killed at the deadline. Until then the new copy's main
// thread sits in its event loop, not in a sleep, and no server listens: the phone port is only taken once
// the old copy is gone.
TEST_F(DesktopShell, WhileTheOldCopyQuitsTheEventLoopRunsAndTheServerWaits) {
  QProcess old;
  logStart = QFileInfo(hostLog()).size();
  startCopy(old);
  ASSERT_TRUE(old.waitForStarted());
  ASSERT_TRUE(waitFor([&] { return listensOnPhonePort(old.processId()); }, kShown));
  ASSERT_EQ(::kill(pid_t(old.processId()), SIGSTOP), 0);

  startHost();
  ASSERT_TRUE(waitFor([&] { return logSinceStart().contains(QStringLiteral("another host was running")); }, kShown));
  const QString wchan = QStringLiteral("/proc/%1/task/%1/wchan").arg(host.processId());
  QStringList seen;
  bool listenedEarly = false;
  while (old.state() != QProcess::NotRunning) {
    QFile f(wchan);
    if (f.open(QIODevice::ReadOnly)) seen << QString::fromLatin1(f.readAll());
    // Listening counts as early only while the old copy is still there after it was seen: the killed copy
    // lets go of the lock as it ends, which can be before this process has reaped it.
    if (listensOnPhonePort(host.processId()) && processState(old.processId()) == 'T') listenedEarly = true;
    old.waitForFinished(100);
  }
  EXPECT_FALSE(listenedEarly) << "the server waits for the old copy";
  EXPECT_GE(seen.size(), 10);
  EXPECT_FALSE(seen.contains(QStringLiteral("hrtimer_nanosleep"))) << seen.join(' ').toStdString();
  EXPECT_GT(seen.filter(QStringLiteral("poll")).size(), seen.size() / 2) << seen.join(' ').toStdString();
  EXPECT_TRUE(waitFor([&] { return listensOnPhonePort(host.processId()); }, kShown));
}

// Quitting while the older copy is still awaited ends the new copy at once, cleanly, with its log written:
// it neither sits out the deadline nor kills the old copy at it.
TEST_F(DesktopShell, AQuitDuringTheWaitForTheOldCopyIsAtOnce) {
  QProcess old;
  startCopy(old);
  ASSERT_TRUE(old.waitForStarted());
  ASSERT_TRUE(waitFor([&] { return listensOnPhonePort(old.processId()); }, kShown));
  ASSERT_EQ(::kill(pid_t(old.processId()), SIGSTOP), 0);

  startHost();
  const WaitPolicy closely{std::chrono::milliseconds(kPatienceMs), WaitBetween::Sleep, std::chrono::milliseconds(10)};
  ASSERT_TRUE(waitFor([&] { return logSinceStart().contains(QStringLiteral("another host was running")); }, closely));
  QElapsedTimer quitting;
  quitting.start();
  ASSERT_EQ(::kill(pid_t(host.processId()), SIGTERM), 0);
  ASSERT_TRUE(host.waitForFinished(kPatienceMs));
  const qint64 tookMs = quitting.elapsed();
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
  // The old copy has 3 s to go; a quit that waited would come after them.
  EXPECT_LT(tookMs, 2000);
  EXPECT_EQ(processState(old.processId()), 'T') << "the old copy is still there, stopped: not killed at the deadline";
  const QString log = logSinceStart();
  EXPECT_FALSE(log.contains(QStringLiteral("the other host did not quit in time")));
  EXPECT_TRUE(log.contains(QStringLiteral("QuilloraHost exiting"))) << log.toStdString();

  // Let go, the old copy reads the quit it was asked for.
  ::kill(pid_t(old.processId()), SIGCONT);
  EXPECT_TRUE(old.waitForFinished(kPatienceMs));
}

TEST_F(DesktopShell, TheStandInWindowCanBeDismissed) {
  startHost();
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora Host")); }, kShown));
  // The first run's welcome window comes shortly after; Escape is its Later.
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));
  key(QStringLiteral("Welcome to Quillora Host"), QStringLiteral("Escape"));
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));
  key(QStringLiteral("Quillora Host"), QStringLiteral("Escape"));
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Quillora Host")); }, kShown));
  EXPECT_EQ(host.state(), QProcess::Running) << "closing the window does not end the host";
}

TEST_F(DesktopShell, WithoutATrayTheMenuWindowOpensAndIsPressedByName) {
  startHost();
  ASSERT_TRUE(waitFor([] { return !topLevelHostWindows().filter(QRegularExpression("^340x")).isEmpty(); }, kShown))
      << run(QStringLiteral("xwininfo"), {"-root", "-tree"}).toStdString();
  EXPECT_TRUE(visible(QStringLiteral("Quillora Host")));
  // The first run offers the welcome window shortly after the menu appeared; "Later" closes it.
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));
  ASSERT_TRUE(press(QStringLiteral("Later"), QStringLiteral("Welcome to Quillora Host")));
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Welcome to Quillora Host")); }, kShown));

  // A check box, toggled as assistive technology toggles one: it writes this user's autostart entry.
  ASSERT_TRUE(press(QStringLiteral("Start at login")));
  EXPECT_TRUE(
      waitFor([&] { return QFileInfo::exists(dir.file("home/.config/autostart/quillora-host.desktop")); }, kShown));

  const QString menuType = windowType(QStringLiteral("Quillora Host"));
  EXPECT_EQ(menuType, "_NET_WM_WINDOW_TYPE_UTILITY");
  ASSERT_TRUE(press(QStringLiteral("About")));
  EXPECT_TRUE(waitFor([] { return visible(QStringLiteral("About Quillora Host")); }, kShown));
  EXPECT_EQ(windowType(QStringLiteral("Quillora Host")), menuType) << "the menu stays a drop-down";
  ASSERT_TRUE(press(QStringLiteral("Show activity")));
  EXPECT_TRUE(waitFor([] { return visible(QStringLiteral("Quillora — Activity")); }, kShown));

  ASSERT_TRUE(press(QStringLiteral("Pair a phone…")));
  ASSERT_TRUE(waitFor([] { return visible(QStringLiteral("Pair a phone")); }, kShown));
  // In the task bar while About or Activity is open; a tool window once both are closed.
  EXPECT_EQ(windowType(QStringLiteral("Pair a phone")), "_NET_WM_WINDOW_TYPE_NORMAL");
  closeWindow(QStringLiteral("About Quillora Host"));
  ASSERT_TRUE(waitFor([] { return !visible(QStringLiteral("About Quillora Host")); }, kShown));
  EXPECT_EQ(windowType(QStringLiteral("Pair a phone")), "_NET_WM_WINDOW_TYPE_NORMAL");
  closeWindow(QStringLiteral("Quillora — Activity"));
  EXPECT_TRUE(
      waitFor([] { return windowType(QStringLiteral("Pair a phone")) == "_NET_WM_WINDOW_TYPE_UTILITY"; }, kShown))
      << windowType(QStringLiteral("Pair a phone")).toStdString();
  ASSERT_TRUE(press(QStringLiteral("Close"), QStringLiteral("Pair a phone")));
  EXPECT_TRUE(waitFor([] { return !visible(QStringLiteral("Pair a phone")); }, kShown));
  EXPECT_TRUE(waitFor(
      [&] {
        return logSinceStart().contains(
            QStringLiteral("QL1: pairing code retired — window closed before a phone paired"));
      },
      kShown));
  EXPECT_TRUE(visible(QStringLiteral("Quillora Host"))) << "without a tray the menu window stays";

  ASSERT_TRUE(press(QStringLiteral("Quit")));
  ASSERT_TRUE(host.waitForFinished(kPatienceMs));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
}

}  // namespace

TEST_F(DesktopShell, AStaleCastDirectoryIsSweptAtStartAndALostDisplayIsTheLogsLastLine) {
  // What a host that ended mid-cast leaves behind: an empty cast directory nobody holds.
  const QString stale = dir.file("run/quillora-cast-0ld0ne");
  ASSERT_TRUE(QDir().mkpath(stale));
  QFile::setPermissions(stale, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  startHost();
  ASSERT_TRUE(waitFor([&] { return listensOnPhonePort(host.processId()); }, kShown));
  EXPECT_FALSE(QFileInfo::exists(stale));

  ASSERT_EQ(::kill(x.pid(), SIGKILL), 0);
  ASSERT_TRUE(host.waitForFinished(kPatienceMs));
  const QStringList lines = logSinceStart().split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.constLast().endsWith(QStringLiteral(": the display connection was lost — exiting")))
      << logSinceStart().toStdString();
}
