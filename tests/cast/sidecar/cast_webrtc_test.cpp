// The host's sidecar bridge against a scripted stand-in for the sidecar (fake_cast_helper.cpp): what it
// gives the child, how it reads the child's events, how it budgets media, and how it ends the child. The
// stop sequence's delays run on the manual clock.
#include "cast/sidecar/cast_webrtc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QProcess>
#include <chrono>
#include <future>
#include <mutex>

#include "cast/session/cast_log.h"
#include "cast/sidecar/media_socket_path.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// What the bridge's callbacks reported, from its queue.
struct Reports {
  std::mutex mu;
  int connected = 0, failed = 0;
  std::vector<bool> failures;  // what each onFailed said
  std::vector<int64_t> bitrates;
  std::vector<QString> signals_, reachFails;
  std::function<void()> onSignalHook;

  void wire(CastWebRTC& b) {
    b.onConnected = [this] { bump([&] { ++connected; }); };
    b.onFailed = [this](bool failure) {
      bump([&] {
        ++failed;
        failures.push_back(failure);
      });
    };
    b.onBitrate = [this](int64_t bps) { bump([&] { bitrates.push_back(bps); }); };
    b.onReachFail = [this](const QString& r) { bump([&] { reachFails.push_back(r); }); };
    b.onSignal = [this](const QString& kind, const QJsonObject& data) {
      if (onSignalHook) onSignalHook();
      bump([&] {
        signals_.push_back(kind + " " + QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
      });
    };
  }
  void bump(const std::function<void()>& f) {
    std::lock_guard lk(mu);
    f();
  }
  bool waitFor(const std::function<bool()>& pred) {
    return ::waitFor(
        [&] {
          std::lock_guard lk(mu);
          return pred();
        },
        10s);
  }
};

bool exists(const QString& p) {
  struct stat st {};
  return ::lstat(p.toLocal8Bit().constData(), &st) == 0;
}

// Real-time wait for something a child process does; never used for the bridge's own timers.
const WaitPolicy kChild{10s, WaitBetween::Sleep, 5ms};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    ::setenv("QUILLORA_CAST_HELPER", FAKE_CAST_HELPER_BIN, 1);
    ::setenv("FAKE_DIR", dir.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  }
  void TearDown() override {
    ::unsetenv("QUILLORA_CAST_HELPER");
    ::unsetenv("FAKE_SCRIPT");
  }
  void script(const std::string& s) { ::setenv("FAKE_SCRIPT", s.c_str(), 1); }
  QString recorded(const char* name) {
    QFile f(dir.file(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QStringList recordedLines(const char* name) { return recorded(name).split('\n', Qt::SkipEmptyParts); }
  pid_t childPid() {
    waitFor([&] { return !recorded("pid").isEmpty(); }, kChild);
    return pid_t(recorded("pid").trimmed().toInt());
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }  // reaped, not a zombie
  bool startDefault(CastWebRTC& b) {
    return b.start("tok-secret", "desk", true, false, 30, std::nullopt, std::nullopt, "ABCD1234", false);
  }

  base::ScopedManualClock clock;
  TempDir dir, runtime;
  QString castLog = dir.file("cast.log");
  Reports rep;
};

}  // namespace

TEST_F(BridgeTest, StartGivesTwoArgumentsAndTheStartLineOnlyOnStandardInput) {
  struct Row {
    const char* name;
    std::optional<QString> host;
    std::optional<int> port;
    bool hls;
    QJsonObject want;
  };
  const QJsonObject base{{"t", "start"},    {"token", "tok-secret"}, {"fps", 30},
                         {"legacy", false}, {"audio", true},         {"computer", "desk"}};
  auto with = [&](QJsonObject extra) {
    QJsonObject o = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
    return o;
  };
  const std::vector<Row> rows = {
      {"no address", std::nullopt, std::nullopt, false, base},
      {"address, default port", QString("10.0.0.9"), std::nullopt, false,
       with({{"castHost", "10.0.0.9"}, {"castPort", 8009}, {"appID", "ABCD1234"}})},
      {"address and port, hls", QString("10.0.0.9"), 8010, true,
       with({{"castHost", "10.0.0.9"}, {"castPort", 8010}, {"appID", "ABCD1234"}, {"hls", true}})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* f : {"argv", "environ", "control", "pid"}) QFile::remove(dir.file(f));
    script("");
    CastWebRTC b(castLog);
    ASSERT_TRUE(b.start("tok-secret", "desk", true, false, 30, r.host, r.port, "ABCD1234", r.hls));
    ASSERT_TRUE(waitFor([&] { return !recorded("control").isEmpty(); }, kChild));
    EXPECT_EQ(recordedLines("argv"), (QStringList{FAKE_CAST_HELPER_BIN, "--media-socket", b.socketPath()}));
    EXPECT_FALSE(recorded("environ").contains("tok-secret"));
    const QStringList control = recordedLines("control");
    ASSERT_EQ(control.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(control[0].toUtf8()).object(), r.want);
    // The socket sits alone in a private directory of the runtime directory.
    const QString place = QFileInfo(b.socketPath()).absolutePath();
    EXPECT_EQ(QFileInfo(place).absolutePath(), runtime.path());
    struct stat st {};
    ASSERT_EQ(::stat(place.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    b.stop();
    clock.clock.advanceSeconds(0.6);
    b.drainForTesting();
    EXPECT_FALSE(exists(place));
  }
}

TEST_F(BridgeTest, TwoConnectedStatesMakeOneConnectionAndFramesFollowIt) {
  script(
      "listen\nemit:{\"t\":\"state\",\"ice\":\"checking\"}\nemit:{\"t\":\"state\",\"ice\":\"connected\"}\n"
      "emit:{\"t\":\"state\",\"ice\":\"connected\"}\nwait:frames:3");
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  ASSERT_TRUE(rep.waitFor([&] { return rep.connected == 1; }));
  b.writeVideo(QByteArray(1000, 'v'), 33'000);
  b.writeAudio(QByteArray(3840, 'a'), 0);
  b.writeAudioAAC(QByteArray(200, 'c'));
  ASSERT_TRUE(waitFor([&] { return recordedLines("frames").size() == 3; }, kChild));
  EXPECT_EQ(recordedLines("frames"), (QStringList{"1 33000 1000", "2 0 3840", "3 0 200"}));
  b.drainForTesting();
  EXPECT_EQ(rep.connected, 1);
  EXPECT_EQ(recordedLines("accepts").size(), 1);
  EXPECT_EQ(b.inflightBytes(), 0);
}

TEST_F(BridgeTest, AnUnpromptedExitIsOneFailureAndCleansUp) {
  script("emit:{\"t\":\"state\",\"ice\":\"failed\"}\nexit:3");
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  const QString place = QFileInfo(b.socketPath()).absolutePath();
  ASSERT_TRUE(rep.waitFor([&] { return rep.failed == 1; }));
  b.stop();
  b.drainForTesting();
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.connected, 0);
  EXPECT_FALSE(exists(place));
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("cast sidecar exited"));
  EXPECT_TRUE(recordedLines("control").filter("\"stop\"").isEmpty()) << "a stop after the exit writes nothing";
}

TEST_F(BridgeTest, AnExitTellsAFailureFromANormalEndAndTheLogKeepsTheStatusOrSignal) {
  struct Row {
    const char* name;
    std::string script;
    int signal;  // sent by the test once the child runs; 0: none
    bool failure;
    const char* logLine;
  };
  const std::vector<Row> rows = {
      {"receiver closed, exit 0", "emit:{\"t\":\"state\",\"ice\":\"closed\"}\nexit:0", 0, false,
       "cast sidecar exited (status 0)"},
      {"exit 0 without a state", "exit:0", 0, false, "cast sidecar exited (status 0)"},
      {"non-zero exit", "exit:1", 0, true, "cast sidecar exited (status 1)"},
      {"connection failed, then exit 0", "emit:{\"t\":\"state\",\"ice\":\"failed\"}\nexit:0", 0, true,
       "cast sidecar exited (status 0) after its connection failed"},
      {"failed, then closed as it shuts down",
       "emit:{\"t\":\"state\",\"ice\":\"failed\"}\n"
       "emit:{\"t\":\"state\",\"ice\":\"closed\"}\nexit:0",
       0, true, "cast sidecar exited (status 0) after its connection failed"},
      {"killed", "wait:stop", SIGKILL, true, "cast sidecar exited (signal 9)"},
      {"terminated by another process", "wait:stop", SIGTERM, true, "cast sidecar exited (signal 15)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QFile::remove(dir.file("pid"));
    QFile::remove(dir.file("host.log"));
    rep.bump([&] { rep.failures.clear(); });
    script(r.script);
    CastWebRTC b(castLog);
    rep.wire(b);
    ASSERT_TRUE(startDefault(b));
    if (r.signal) ::kill(childPid(), r.signal);
    ASSERT_TRUE(rep.waitFor([&] { return rep.failures.size() == 1; }));
    EXPECT_EQ(rep.failures[0], r.failure);
    EXPECT_TRUE(hostLogText(dir.file("host.log")).contains(QString::fromUtf8(r.logLine)))
        << hostLogText(dir.file("host.log")).toStdString();
  }
}

// The real sidecar, killed while its cast waits for the phone's answer.
TEST_F(BridgeTest, TheRealSidecarKilledIsAFailure) {
  ::setenv("QUILLORA_CAST_HELPER", CAST_HELPER_BIN, 1);
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  ASSERT_TRUE(rep.waitFor([&] { return !rep.signals_.empty(); })) << "the sidecar offers once it runs";
  // The sidecar is this test's only child.
  pid_t child = 0;
  QDir task(QStringLiteral("/proc/self/task"));
  for (const QString& tid : task.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(task.filePath(tid + "/children"));
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray kids = f.readAll().trimmed();
      if (!kids.isEmpty()) child = pid_t(kids.split(' ').value(0).toInt());
    }
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(child)).canonicalFilePath(),
            QFileInfo(QStringLiteral(CAST_HELPER_BIN)).canonicalFilePath());
  ::kill(child, SIGKILL);
  ASSERT_TRUE(rep.waitFor([&] { return rep.failures.size() == 1; }));
  EXPECT_TRUE(rep.failures[0]);
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("cast sidecar exited (signal 9)"));
}

TEST_F(BridgeTest, StopWritesOneStopLineReportsNoFailureAndRemovesThePathAfterTheGrace) {
  script("listen\nemit:{\"t\":\"state\",\"ice\":\"connected\"}\nwait:stop\nexit:0");
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  ASSERT_TRUE(rep.waitFor([&] { return rep.connected == 1; }));
  const pid_t pid = childPid();
  b.stop();
  b.stop();
  ASSERT_TRUE(waitFor([&] { return gone(pid); }, kChild)) << "reaped once it exited";
  b.drainForTesting();
  EXPECT_EQ(recordedLines("control").filter("\"stop\"").size(), 1);
  EXPECT_EQ(rep.failed, 0);
  clock.clock.advanceSeconds(0.59);
  b.drainForTesting();
  EXPECT_TRUE(exists(b.socketPath())) << "the fake leaves its socket; the host removes it after the grace";
  clock.clock.advanceSeconds(0.01);
  b.drainForTesting();
  EXPECT_FALSE(exists(b.socketPath()));
  EXPECT_FALSE(exists(QFileInfo(b.socketPath()).absolutePath()));
  EXPECT_EQ(rep.failed, 0);
}

TEST_F(BridgeTest, AChildThatLingersAfterStopIsTerminatedThenKilledAndReaped) {
  script("ignore-term\nwait:stop\nwait:frames:1000000");
  const pid_t pid = [&] {
    CastWebRTC b(castLog);
    rep.wire(b);
    EXPECT_TRUE(startDefault(b));
    const pid_t p = childPid();
    b.stop();
    return p;
  }();  // the owner lets go at once; the stop sequence carries on without it
  ASSERT_TRUE(waitFor([&] { return recordedLines("control").filter("\"stop\"").size() == 1; }, kChild));
  clock.clock.advanceSeconds(0.6);  // SIGTERM, which this child ignores
  ::usleep(100'000);
  EXPECT_FALSE(gone(pid));
  clock.clock.advanceSeconds(1.99);
  EXPECT_FALSE(gone(pid));
  clock.clock.advanceSeconds(0.01);  // SIGKILL
  EXPECT_TRUE(waitFor([&] { return gone(pid); }, kChild));
  EXPECT_EQ(rep.failed, 0);
}

TEST_F(BridgeTest, StopUnblocksAWriteToASidecarThatStoppedReading) {
  script("listen-stall\nemit:{\"t\":\"state\",\"ice\":\"connected\"}\nwait:eof");
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  ASSERT_TRUE(rep.waitFor([&] { return rep.connected == 1; }));
  for (int i = 0; i < 16; ++i) b.writeAudio(QByteArray(1 << 20, 'a'), 0);  // far beyond the socket's buffer
  ::usleep(200'000);
  EXPECT_GT(b.inflightBytes(), 0) << "the queue is stuck in a write";
  auto stopped = std::async(std::launch::async, [&] {
    b.stop();
    b.drainForTesting();
  });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.inflightBytes(), 0);
  EXPECT_FALSE(hostLogText(dir.file("host.log")).contains("cast media socket write failed"));
}

TEST_F(BridgeTest, VideoIsDroppedOnlyBeyondThreeMebibytesInFlightAndAudioNever) {
  struct Row {
    int64_t queued;  // audio bytes waiting behind a blocked queue
    bool videoAccepted;
  };
  for (const Row& r : std::vector<Row>{{3'145'728, true}, {3'145'729, false}}) {
    SCOPED_TRACE(r.queued);
    script("emit:{\"t\":\"offer\",\"data\":{\"type\":\"offer\",\"sdp\":\"x\"}}\nwait:eof");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    rep.onSignalHook = [&] {
      blocked.set_value();
      released.wait();
    };
    CastWebRTC b(castLog);
    rep.wire(b);
    ASSERT_TRUE(startDefault(b));
    ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);  // the queue now waits on the test
    b.writeAudio(QByteArray(int(r.queued), 'a'), 0);
    b.writeVideo(QByteArray(100, 'v'), 1);
    EXPECT_EQ(b.inflightBytes(), r.queued + (r.videoAccepted ? 100 : 0));
    b.writeAudio(QByteArray(50, 'a'), 0);
    EXPECT_EQ(b.inflightBytes(), r.queued + (r.videoAccepted ? 100 : 0) + 50);
    release.set_value();
    b.drainForTesting();
    EXPECT_EQ(b.inflightBytes(), 0) << "frames before the media connection are discarded and released";
    rep.onSignalHook = nullptr;
    b.stop();
    clock.clock.advanceSeconds(3);
  }
  EXPECT_TRUE(recorded("frames").isEmpty());
}

TEST_F(BridgeTest, EventsAreHandledOnceWholeWhateverTheReadsAndIgnoredAfterStop) {
  script(
      "split:{\"t\":\"bwe\",\"bps\":1234567}\n"
      "emit:{\"t\":\"bwe\",\"bps\":1.5}\nemit:{\"t\":\"bwe\",\"bps\":\"9\"}\nemit:[1]\nemit:{\"x\":1}\n"
      "emit:{\"t\":\"reachfail\"}\nemit:{\"t\":\"reachfail\",\"msg\":\"launch\"}\n"
      "emit:{\"t\":\"ice\",\"data\":{\"candidate\":\"c\",\"sdpMid\":null}}\nemit:{\"t\":\"offer\",\"data\":\"x\"}\n"
      "emit:{\"t\":\"error\",\"msg\":\"secret detail\"}\n"
      "emit:{\"t\":\"bwe\",\"bps\":1}{\"t\":\"bwe\",\"bps\":2}\n"
      "wait:stop\nemit:{\"t\":\"bwe\",\"bps\":3}\nemit:{\"t\":\"state\",\"ice\":\"connected\"}\nwait:eof");
  CastWebRTC b(castLog);
  rep.wire(b);
  ASSERT_TRUE(startDefault(b));
  ASSERT_TRUE(rep.waitFor([&] { return rep.signals_.size() == 1; }));
  b.stop();
  ASSERT_TRUE(waitFor([&] { return !recordedLines("control").filter("\"stop\"").isEmpty(); }, kChild));
  ::usleep(100'000);
  b.drainForTesting();
  EXPECT_EQ(rep.bitrates, (std::vector<int64_t>{1234567}));
  EXPECT_EQ(rep.reachFails, (std::vector<QString>{"", "launch"}));
  EXPECT_EQ(rep.signals_, (std::vector<QString>{"ice {\"candidate\":\"c\",\"sdpMid\":null}"}));
  EXPECT_EQ(rep.connected, 0);
  const QString log = hostLogText(dir.file("host.log"));
  EXPECT_TRUE(log.contains("cast reachfail ()"));
  EXPECT_TRUE(log.contains("cast reachfail (launch)"));
  EXPECT_TRUE(log.contains("cast sidecar error"));
  EXPECT_FALSE(log.contains("secret detail"));
}

TEST_F(BridgeTest, SendControlAndVolumeWriteOneLineEach) {
  script("wait:eof");
  CastWebRTC b(castLog);
  ASSERT_TRUE(startDefault(b));
  b.sendControl(QJsonObject{{"t", "answer"}, {"data", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}});
  for (const double v : {-0.5, 0.3, 7.0}) b.setVolume(v);
  ASSERT_TRUE(waitFor([&] { return recordedLines("control").size() == 5; }, kChild));
  const QStringList c = recordedLines("control");
  EXPECT_EQ(QJsonDocument::fromJson(c[1].toUtf8()).object(),
            (QJsonObject{{"t", "answer"}, {"data", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}}));
  EXPECT_EQ(c.mid(2), (QStringList{"{\"level\":0,\"t\":\"volume\"}", "{\"level\":0.3,\"t\":\"volume\"}",
                                   "{\"level\":1,\"t\":\"volume\"}"}));
}

TEST_F(BridgeTest, TheSidecarIsFoundOnlyWhereItIsAnExecutable) {
  const QString exe = dir.file("quillora-cast-helper"), plain = dir.file("plain");
  QFile(FAKE_CAST_HELPER_BIN).copy(exe);
  QFile f(plain);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  TempDir empty;
  // An installed layout: the host in bin/, the sidecar in libexec/quillora-host/; and one whose libexec
  // file is not executable.
  TempDir prefix, badPrefix;
  QDir().mkpath(prefix.file("bin"));
  QDir().mkpath(prefix.file("libexec/quillora-host"));
  const QString installed = prefix.file("libexec/quillora-host/quillora-cast-helper");
  QFile(FAKE_CAST_HELPER_BIN).copy(installed);
  QDir().mkpath(badPrefix.file("bin"));
  QDir().mkpath(badPrefix.file("libexec/quillora-host"));
  QFile(plain).copy(badPrefix.file("libexec/quillora-host/quillora-cast-helper"));
  const QString besideInstalled = prefix.file("bin/quillora-cast-helper");
  struct Row {
    QString env, exeDir, want;
  };
  for (const Row& r : std::vector<Row>{{exe, empty.path(), exe},
                                       {plain, dir.path(), exe},
                                       {"", dir.path(), exe},
                                       {plain, empty.path(), ""},
                                       {dir.file("missing"), "", ""},
                                       {"", prefix.file("bin"), installed},
                                       {exe, prefix.file("bin"), exe},
                                       {"", badPrefix.file("bin"), ""}}) {
    EXPECT_EQ(CastWebRTC::findHelper(r.env, r.exeDir), r.want) << r.env.toStdString() << " " << r.exeDir.toStdString();
  }
  // In the build tree's layout the copy beside the host comes first.
  QFile(FAKE_CAST_HELPER_BIN).copy(besideInstalled);
  EXPECT_EQ(CastWebRTC::findHelper("", prefix.file("bin")), besideInstalled);
  ::setenv("QUILLORA_CAST_HELPER", plain.toLocal8Bit().constData(), 1);  // and no sidecar beside this test
  EXPECT_FALSE(CastWebRTC::isAvailable());
  CastWebRTC b(castLog);
  EXPECT_FALSE(startDefault(b));
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("cast helper binary not found"));
}

TEST_F(BridgeTest, TheCastLogIsUsedOnlyWhenItIsAPrivateRegularFileOfOurs) {
  const std::string p = castLog.toStdString(), target = dir.file("elsewhere").toStdString();
  struct Row {
    const char* name;
    std::function<void()> make;
    bool used;
  };
  const std::vector<Row> rows = {
      {"missing", [] {}, true},
      {"private file",
       [&] {
         QFile f(castLog);
         f.open(QIODevice::WriteOnly);
         f.write("old\n");
         f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
       },
       true},
      {"readable by others",
       [&] {
         QFile f(castLog);
         f.open(QIODevice::WriteOnly);
         f.close();
         ::chmod(p.c_str(), 0644);
       },
       false},
      {"symlink",
       [&] {
         QFile(QString::fromStdString(target)).open(QIODevice::WriteOnly);
         ::chmod(target.c_str(), 0600);
         ::symlink(target.c_str(), p.c_str());
       },
       false},
      {"fifo", [&] { ::mkfifo(p.c_str(), 0600); }, false},
      {"directory", [&] { ::mkdir(p.c_str(), 0700); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(p.c_str());
    ::rmdir(p.c_str());
    QFile::remove(QString::fromStdString(target));
    r.make();
    const int fd = cast_log::open(p);
    EXPECT_EQ(fd >= 0, r.used);
    if (fd >= 0) ::close(fd);
  }
  // A used log gets each cast's header and then the sidecar's standard error.
  ::unlink(p.c_str());
  ::rmdir(p.c_str());
  script("wait:eof");
  {
    CastWebRTC b(castLog);
    ASSERT_TRUE(b.start("t", "c", false, true, 30, std::nullopt, std::nullopt, "CC1AD845", true));
    ASSERT_TRUE(waitFor(
        [&] {
          QFile f(castLog);
          return f.open(QIODevice::ReadOnly) && f.readAll().contains("fake sidecar stderr");
        },
        kChild));
  }
  QFile f(castLog);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(
      QRegularExpression(
          "^\n===== cast session HLS @ \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 =====\nfake sidecar stderr\n$")
          .match(text)
          .hasMatch())
      << text.toStdString();
  EXPECT_EQ(QFile::permissions(castLog), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

// A plant at the cast log's path keeps the sidecar's output from it, not from the user: the cast's log goes to
// the user's state folder, and the host log says where.
TEST_F(BridgeTest, APlantAtTheCastLogMovesItToTheStateFolder) {
  const QByteArray plant = castLog.toLocal8Bit();
  ASSERT_EQ(::mkfifo(plant.constData(), 0600), 0);
  ::setenv("XDG_STATE_HOME", dir.file("state").toLocal8Bit().constData(), 1);
  const QString moved = dir.file("state/quillora-host/cast.log");
  script("wait:eof");
  {
    CastWebRTC b(castLog);
    ASSERT_TRUE(b.start("t", "c", false, true, 30, std::nullopt, std::nullopt, "CC1AD845", true));
    EXPECT_TRUE(waitFor(
        [&] {
          QFile f(moved);
          return f.open(QIODevice::ReadOnly) && f.readAll().contains("fake sidecar stderr");
        },
        kChild));
  }
  ::unsetenv("XDG_STATE_HOME");
  struct stat st {};
  ASSERT_EQ(::lstat(plant.constData(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  QFile f(moved);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().startsWith("\n===== cast session HLS @ "));
  EXPECT_EQ(QFile::permissions(moved), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  EXPECT_TRUE(hostLogText(dir.file("host.log"))
                  .contains(QStringLiteral("cast log: %1 is not a private file of this user — this cast's log is in %2")
                                .arg(castLog, moved)))
      << hostLogText(dir.file("host.log")).toStdString();
}

TEST_F(BridgeTest, TheSocketPlaceIsPrivateAndFitsAnAddress) {
  EXPECT_TRUE(media_socket::fitsAddress(std::string(107, 'a')));
  EXPECT_FALSE(media_socket::fitsAddress(std::string(108, 'a')));
  struct Row {
    const char* name;
    QString xdg;
    mode_t mode;
    bool underXdg;
  };
  TempDir shared;
  const QString deep = runtime.path() + "/" + QString(100, 'd');
  QDir().mkpath(deep);
  for (const Row& r : std::vector<Row>{{"private runtime dir", runtime.path(), 0700, true},
                                       {"runtime dir open to others", shared.path(), 0755, false},
                                       {"runtime dir too deep for an address", deep, 0700, false},
                                       {"relative", "run", 0700, false}}) {
    SCOPED_TRACE(r.name);
    ::chmod(r.xdg.toLocal8Bit().constData(), r.mode);
    ::setenv("XDG_RUNTIME_DIR", r.xdg.toLocal8Bit().constData(), 1);
    const media_socket::Place p = media_socket::makePlace();
    ASSERT_FALSE(p.dir.empty());
    EXPECT_EQ(QString::fromStdString(p.dir).startsWith(r.xdg + "/"), r.underXdg);
    EXPECT_TRUE(media_socket::fitsAddress(p.socketPath));
    struct stat st {};
    ASSERT_EQ(::stat(p.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    media_socket::removePlace(p);
    EXPECT_FALSE(exists(QString::fromStdString(p.dir)));
  }
}

TEST_F(BridgeTest, TheStartSweepRemovesOnlyEmptyCastDirectoriesNoLiveProcessNames) {
  const QString base = runtime.path();
  auto dirAt = [&](const QString& name) {
    const QString p = base + "/" + name;
    QDir().mkpath(p);
    ::chmod(p.toLocal8Bit().constData(), 0700);
    return p;
  };
  const QString stale = dirAt("quillora-cast-a1B2c3");
  const QString stale2 = dirAt("quillora-cast-ZZZZZZ");
  const QString full = dirAt("quillora-cast-full00");
  QFile(full + "/media.sock").open(QIODevice::WriteOnly);
  const QString named = dirAt("quillora-cast-live00");
  const QString otherName = dirAt("quillora-cast-toolong1");
  const QString notOurs = dirAt("quillora-cast-nobody");
  ASSERT_EQ(::chown(notOurs.toLocal8Bit().constData(), 65534, 65534), 0);
  TempDir elsewhere;
  const QString link = base + "/quillora-cast-link00";
  ASSERT_TRUE(QFile::link(elsewhere.path(), link));
  // A live process of this user that names its directory (as a sidecar names its socket).
  QProcess holder;
  holder.start(QStringLiteral("/bin/sh"), {"-c", "sleep 30", (named + "/media.sock")});
  ASSERT_TRUE(holder.waitForStarted());

  EXPECT_EQ(media_socket::sweepStalePlaces(), 2);
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(stale2));
  for (const QString& kept : {full, named, otherName, notOurs, link, elsewhere.path()})
    EXPECT_TRUE(exists(kept)) << kept.toStdString();
  holder.kill();
  holder.waitForFinished();
  // Nothing is looked at where the runtime directory is not this user's private one.
  const QString again = dirAt("quillora-cast-again0");
  ::chmod(base.toLocal8Bit().constData(), 0755);
  EXPECT_EQ(media_socket::sweepStalePlaces(), 0);
  EXPECT_TRUE(exists(again));
  ::chmod(base.toLocal8Bit().constData(), 0700);
  EXPECT_EQ(media_socket::sweepStalePlaces(), 2);  // the named one, now nobody's, and this one
}
