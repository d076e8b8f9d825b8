/*
 * Runs a pulseaudio daemon as a child process and drives it with the pactl, pacat and parec
 * programs, all under one environment, env_, whose home, runtime folder and socket lie in the
 * temporary directory. The constructor fills env_ and socket_ before launch() starts the daemon
 * from them; restart() goes through launch() again and so comes back on the same socket. This
 * process's own PULSE_SERVER changes only once the daemon has answered and taken a volume command,
 * and the destructor restores it.
 */
#include "support/pulse_server.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <cmath>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

PulseServer::PulseServer() {
  // qgetenv() gives an empty array for an unset variable as well as for an empty one, so the
  // destructor needs this flag to choose between setting and unsetting.
  hadServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
  oldServer_ = qgetenv("PULSE_SERVER");
  const QString home = dir_.file(QStringLiteral("home"));
  const QString runtime = dir_.file(QStringLiteral("run"));
  QDir().mkpath(home);
  QDir().mkpath(runtime);
  ::chmod(home.toLocal8Bit().constData(), 0700);
  ::chmod(runtime.toLocal8Bit().constData(), 0700);
  const QString socket = runtime + QStringLiteral("/native");
  env_ = QProcessEnvironment::systemEnvironment();
  env_.insert(QStringLiteral("HOME"), home);
  env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env_.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
  // A PULSE_SINK inherited from the caller would redirect clients started with env_ to a sink this
  // daemon may not have.
  env_.remove(QStringLiteral("PULSE_SINK"));

  socket_ = socket;
  if (!launch()) return;
  ok_ = pactl({QStringLiteral("set-sink-volume"), QStringLiteral("test"), QStringLiteral("100%")});
  if (!ok_) return;
  qputenv("PULSE_SERVER", env_.value(QStringLiteral("PULSE_SERVER")).toLocal8Bit());
}

bool PulseServer::launch() {
  daemon_ = std::make_unique<QProcess>();
  daemon_->setProcessEnvironment(env_);
  daemon_->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });  // not outliving a crashed test
  daemon_->setStandardOutputFile(QProcess::nullDevice());
  // Appending keeps the messages of the daemon before a restart().
  daemon_->setStandardErrorFile(dir_.file(QStringLiteral("pulse.log")), QIODevice::Append);
  // With -n the default startup script is skipped, so the modules loaded at startup are the two
  // named here; an idle time of -1 keeps the daemon up while no client is connected.
  daemon_->start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("--daemonize=no"), QStringLiteral("--system=false"),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"), QStringLiteral("--disallow-exit"),
                  QStringLiteral("--use-pid-file=false"), QStringLiteral("--log-target=stderr"),
                  QStringLiteral("--load=module-null-sink sink_name=test rate=48000 channels=2"),
                  QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket_});
  if (!daemon_->waitForStarted(5000)) return false;
  bool up = false;
  // A started process may not have its socket open yet, so pactl asks until it gets an answer: up
  // to 100 tries with 50 ms pauses, about 5 s plus the time pactl takes. A daemon that has already
  // ended stops the wait early.
  for (int i = 0; i < 100 && !up; ++i) {
    if (daemon_->state() != QProcess::Running) return false;
    up = pactl({QStringLiteral("info")});
    if (!up) QThread::msleep(50);
  }
  if (!up) return false;
  // An idle null sink renders in blocks of up to two seconds, so a new recording would wait that long for
  // its first data. A low-latency reader keeps it ticking every few milliseconds, as a sound card does.
  keepAwake_ = std::make_unique<QProcess>();
  keepAwake_->setProcessEnvironment(env_);
  keepAwake_->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  keepAwake_->setStandardOutputFile(QProcess::nullDevice());
  keepAwake_->setStandardErrorFile(QProcess::nullDevice());
  keepAwake_->start(QStringLiteral("parec"),
                    {QStringLiteral("--device=test.monitor"), QStringLiteral("--latency-msec=10"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--channels=1")});
  keepAwake_->waitForStarted(5000);
  QThread::msleep(300);  // lets the current long block run out
  return true;
}

void PulseServer::kill() {
  stopTone();
  // The reader goes before the daemon it is connected to. Resetting the pointers lets a second
  // kill() or the destructor find nothing left to end.
  for (auto* p : {&keepAwake_, &daemon_}) {
    if (!*p) continue;
    (*p)->kill();
    (*p)->waitForFinished(3000);
    p->reset();
  }
}

bool PulseServer::restart() {
  kill();
  // A killed daemon leaves its socket behind; the new one binds the same path.
  QFile::remove(socket_);
  return launch();
}

PulseServer::~PulseServer() {
  stopTone();
  if (keepAwake_) {
    keepAwake_->kill();
    keepAwake_->waitForFinished(3000);
  }
  // SIGTERM comes first so the daemon can shut down by itself; SIGKILL follows only if it is still
  // there after 3 s.
  if (daemon_ && daemon_->state() != QProcess::NotRunning) {
    daemon_->terminate();
    if (!daemon_->waitForFinished(3000)) {
      daemon_->kill();
      daemon_->waitForFinished(3000);
    }
  }
  if (hadServer_) qputenv("PULSE_SERVER", oldServer_);
  else qunsetenv("PULSE_SERVER");
}

bool PulseServer::pactl(const QStringList& args, QByteArray* out) const {
  QProcess p;
  p.setProcessEnvironment(env_);
  p.start(QStringLiteral("pactl"), args);
  // A pactl that cannot start or takes longer than 5 s gives false and leaves *out untouched; one
  // that exits with an error still fills *out.
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  if (out) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void PulseServer::playTone(const QByteArray& pcmStereo) {
  // The previous player has to end before its input file is rewritten below.
  stopTone();
  // Ten seconds of the tone is longer than any test listens.
  const QString file = dir_.file(QStringLiteral("tone.raw"));
  QFile f(file);
  if (!f.open(QIODevice::WriteOnly)) return;
  for (int i = 0; i < 10; ++i) f.write(pcmStereo);
  f.close();
  player_ = std::make_unique<QProcess>();
  player_->setProcessEnvironment(env_);
  player_->setStandardOutputFile(QProcess::nullDevice());
  player_->setStandardErrorFile(QProcess::nullDevice());
  player_->start(QStringLiteral("pacat"),
                 {QStringLiteral("--playback"), QStringLiteral("--device=test"), QStringLiteral("--format=s16le"),
                  QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"), QStringLiteral("--raw"),
                  QStringLiteral("--latency-msec=20"), file});
  player_->waitForStarted(5000);
}

void PulseServer::stopTone() {
  if (!player_) return;
  if (player_->state() != QProcess::NotRunning) {
    player_->kill();
    player_->waitForFinished(3000);
  }
  player_.reset();
}

QByteArray PulseServer::sine(double hz, int amplitude, double secs) {
  // A frame is two 16-bit samples, 4 bytes, so one second is 48000 frames or 192000 bytes. For
  // 1000 Hz at amplitude 10000, frame 12 is a quarter period: sin(pi/2) = 1 puts 10000 into
  // samples 24 and 25.
  const int frames = int(48000 * secs);
  QByteArray out(frames * 4, '\0');
  auto* s = reinterpret_cast<int16_t*>(out.data());
  for (int i = 0; i < frames; ++i) {
    const auto v = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 48000.0)));
    s[2 * i] = v;
    s[2 * i + 1] = v;
  }
  return out;
}
