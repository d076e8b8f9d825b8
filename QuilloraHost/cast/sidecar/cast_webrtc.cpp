/*
 * Runs the helper process that carries a cast's media, and passes data between it and the host.
 * start spawns the helper and sends it a start line; control messages go down its stdin as JSON
 * lines, and its events come back as lines on stdout. Once the helper reports a connection, frames
 * travel over a separate local socket. Nearly all of this happens in order on the io queue, while
 * stop can interrupt from another thread and leaves the last steps to main-queue timers. An object
 * serves one cast: once launched or stopped, it does not start again.
 */
#include "cast/sidecar/cast_webrtc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>

#include "base/json.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "base/this_app.h"
#include "cast/session/cast_log.h"
#include "cast/sidecar/media_socket_path.h"
#include "cast/sidecar/sidecar_process.h"
#include "media_frame.h"
#include "protocol/host_log.h"
#include "sidecar_wire.h"

namespace wire = sidecar_wire;

namespace {

// Directories can have the execute permission too, so being a regular file is checked as well.
bool isExecutableFile(const QString& p) {
  const QFileInfo fi(p);
  return fi.isFile() && fi.isExecutable();
}

// Writes all of data, going on after partial writes and EINTR; false on any other failure.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying it could loop forever.
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// Shared, so the stop timers can keep it alive after its owner is gone. Tasks on io hold a plain
// pointer instead, which works because the destructor winds that queue down before it touches the
// other fields.
struct CastWebRTC::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(QString logPath) : castLogPath(std::move(logPath)) {}
  ~Impl();

  void onStdout(const std::string& chunk);
  void handleEvent(QByteArrayView line);
  void onChildExit();
  void connectMedia();
  void closeMedia();
  void writeFrame(uint8_t kind, uint64_t ptsUS, const QByteArray& payload);
  void enqueue(uint8_t kind, uint64_t ptsUS, QByteArray payload);
  void writeControl(const QJsonObject& message);
  void releasePlace();
  void graceOver();

  QString castLogPath;
  // Copied from the owner at start; read on io only.
  std::function<void(const QString&, const QJsonObject&)> onSignal;
  std::function<void(int64_t)> onBitrate;
  std::function<void()> onConnected;
  std::function<void(bool)> onFailed;
  std::function<void(const QString&)> onReachFail;

  std::unique_ptr<base::SerialQueue> io = std::make_unique<base::SerialQueue>("quillora.cast.webrtc");
  std::unique_ptr<SidecarProcess> process;
  // Set before launch, cleared on io; under placeMu where socketPath() may read it from another thread.
  mutable std::mutex placeMu;
  media_socket::Place place;
  // Holds the unfinished last line between chunks of output.
  std::string stdoutBuf;        // io
  bool connectedFired = false;  // io
  // io: the sidecar reported its connection "failed" (the "closed" of its own shutdown may follow).
  bool connectionFailed = false;
  // Set on io when the cast is over, by stop or by the helper's exit, whichever gets there first.
  // The other then does nothing, so one ending is handled.
  bool stopped = false;  // io
  std::atomic<bool> launched{false};
  // Set at once on the thread that calls stop, ahead of the queued work, so that new frames are
  // refused without waiting for io.
  std::atomic<bool> stopRequested{false};
  // The connected socket. Written and closed on io; stop() shuts it down from its own thread, so the
  // number must not change under it.
  mutable std::mutex mediaMu;
  int mediaFD = -1;
  mutable std::mutex inflightLock;
  // Payload bytes accepted by enqueue and not yet dealt with by writeFrame; guarded by
  // inflightLock.
  int64_t inflight = 0;
  base::Timer graceTimer, killTimer;  // main queue
};

CastWebRTC::Impl::~Impl() {
  // No output or exit report may arrive while the queue that takes them is being wound down.
  if (process) process->stopWatching();
  // Queued tasks use the process, the socket and the place, so the queue has to go before any of
  // them.
  io.reset();
  process.reset();  // kills and reaps a child whose stop timers never ran
  closeMedia();
  media_socket::removePlace(place);
}

#ifndef QUILLORA_INSTALLED_HELPER_DIR
// Resolved against the executable's directory; an absolute path given by the build is used as it
// is.
#define QUILLORA_INSTALLED_HELPER_DIR "../libexec/quillora-host"
#endif
const char* const CastWebRTC::kInstalledHelperDir = QUILLORA_INSTALLED_HELPER_DIR;

// A usable path from the environment wins; one that is not an executable file is passed over and
// the search goes on. An empty result means that no helper was found.
QString CastWebRTC::findHelper(const QString& envValue, const QString& exeDir) {
  if (!envValue.isEmpty() && isExecutableFile(envValue)) return QFileInfo(envValue).absoluteFilePath();
  if (exeDir.isEmpty()) return {};
  const QDir dir(exeDir);
  // With the executable in /usr/bin and the default directory, this tries
  // /usr/bin/quillora-cast-helper and then /usr/libexec/quillora-host/quillora-cast-helper.
  for (const QString& candidate : {dir.absoluteFilePath(QStringLiteral("quillora-cast-helper")),
                                   QDir::cleanPath(dir.absoluteFilePath(QString::fromUtf8(kInstalledHelperDir) +
                                                                        QStringLiteral("/quillora-cast-helper")))}) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

QString CastWebRTC::helperPath() {
  const QString exe = base::ownExecutablePath();
  return findHelper(qEnvironmentVariable("QUILLORA_CAST_HELPER"),
                    exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath());
}

bool CastWebRTC::isAvailable() { return !helperPath().isEmpty(); }

CastWebRTC::CastWebRTC(QString castLogPath)
    : d_(std::make_shared<Impl>(castLogPath.isEmpty() ? QString::fromLatin1(cast_log::kPath) : castLogPath)) {}

CastWebRTC::~CastWebRTC() { stop(); }

// True means that the helper was launched and its start line queued, not that anything is
// connected: that comes through onConnected, and an exit without stop through onFailed. A false
// return calls neither.
bool CastWebRTC::start(const QString& token, const QString& computer, bool audio, bool legacy, int fps,
                       const std::optional<QString>& castHost, const std::optional<int>& castPort, const QString& appID,
                       bool hls) {
  Impl& d = *d_;
  // A launch that failed leaves both flags clear, so start may be tried again; after stop it may
  // not.
  if (d.stopRequested || d.launched) return false;
  // A sidecar that dies must turn our pipe and socket writes into errors, not end the host; the child
  // gets the default disposition back at spawn.
  ::signal(SIGPIPE, SIG_IGN);
  const QString exe = helperPath();
  if (exe.isEmpty()) {
    HostLog::write(QStringLiteral("cast helper binary not found"));
    return false;
  }
  {
    std::lock_guard lk(d.placeMu);
    d.place = media_socket::makePlace();
  }
  if (d.place.dir.empty()) {
    HostLog::write(QStringLiteral("cast helper launch failed"));
    return false;
  }

  std::string castLogAt;
  int errFd = cast_log::openOrMove(d.castLogPath.toStdString(), castLogAt);
  if (errFd >= 0 && castLogAt != d.castLogPath.toStdString())
    HostLog::write(QStringLiteral("cast log: %1 is not a private file of this user — this cast's log is in %2")
                       .arg(d.castLogPath, QString::fromStdString(castLogAt)));
  if (errFd >= 0) {
    const std::string head = cast_log::header(hls, (long long)std::time(nullptr));
    writeAll(errFd, head.data(), head.size());
  } else {
    // With no log to write to, the helper's error output is discarded and the cast still runs.
    errFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }

  // Copied before the spawn, because output may arrive as soon as the helper runs. Callbacks set
  // on the owner after this point are not seen.
  d.onSignal = onSignal;
  d.onBitrate = onBitrate;
  d.onConnected = onConnected;
  d.onFailed = onFailed;
  d.onReachFail = onReachFail;
  d.process = std::make_unique<SidecarProcess>();
  Impl* self = &d;
  std::string err;
  const std::string exePath = exe.toStdString();
  // Both reports only hop to io, where the buffer and flags they use belong. The helper learns the
  // media socket's path from its arguments.
  const bool ok = d.process->spawn(
      exePath, {exePath, std::string("--") + wire::kMediaSocketOption, d.place.socketPath}, errFd,
      [self](std::string chunk) { self->io->async([self, c = std::move(chunk)] { self->onStdout(c); }); },
      [self] { self->io->async([self] { self->onChildExit(); }); }, err);
  if (errFd >= 0) ::close(errFd);
  if (!ok) {
    HostLog::write(QStringLiteral("cast helper launch failed"));
    d.process.reset();
    // The socket's directory was made for this launch, so it is removed with it, and socketPath()
    // is empty again.
    std::lock_guard lk(d.placeMu);
    media_socket::removePlace(d.place);
    d.place = {};
    return false;
  }
  d.launched = true;

  QJsonObject line{{wire::kKind, wire::control::kStart}, {wire::key::kToken, token}, {wire::key::kFps, fps},
                   {wire::key::kLegacy, legacy},         {wire::key::kAudio, audio}, {wire::key::kComputer, computer}};
  // The port and the app ID are sent only along with a host; a missing port becomes the default
  // one.
  if (castHost) {
    line.insert(wire::key::kCastHost, *castHost);
    line.insert(wire::key::kCastPort, castPort.value_or(wire::kDefaultCastPort));
    line.insert(wire::key::kAppID, appID);
  }
  if (hls) line.insert(wire::key::kHls, true);
  // Queued before start returns, so control messages sent afterwards follow the start line.
  d.io->async([self, line] { self->writeControl(line); });
  return true;
}

void CastWebRTC::sendControl(const QJsonObject& message) {
  Impl* self = d_.get();
  d_->io->async([self, message] { self->writeControl(message); });
}

void CastWebRTC::Impl::writeControl(const QJsonObject& message) {
  // Messages sent before the launch, or after the pipe was closed, are dropped silently.
  if (!process || process->stdinFd() < 0) return;
  // Compact JSON contains no line breaks, so the one added here marks the end of the message.
  QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
  bytes.append('\n');
  writeAll(process->stdinFd(), bytes.constData(), size_t(bytes.size()));  // a broken pipe is the exit's news
}

// The level is clamped to the range 0 to 1: 1.4 is sent as 1 and -0.2 as 0.
void CastWebRTC::setVolume(double level) {
  sendControl(QJsonObject{{wire::kKind, wire::control::kVolume},
                          {wire::key::kLevel, level < 0   ? 0.0
                                              : level > 1 ? 1.0
                                                          : level}});
}

void CastWebRTC::Impl::onStdout(const std::string& chunk) {
  // Events of a stopped cast would only revive what the stop took down (a media connection, a relay).
  if (stopped) return;
  // Chunks need not end at a line's end. If one holds a full line and half of the next, the first
  // is handled and the half waits for the next chunk.
  stdoutBuf += chunk;
  size_t start = 0;
  for (size_t lf; !stopped && (lf = stdoutBuf.find('\n', start)) != std::string::npos; start = lf + 1)
    handleEvent(QByteArrayView(stdoutBuf.data() + start, qsizetype(lf - start)));
  // Done after the loop because handleEvent receives views into this buffer, which an earlier
  // erase would shift.
  stdoutBuf.erase(0, stopped ? stdoutBuf.size() : start);
}

// Acts on one event line; anything that is not a JSON object with a text kind is ignored. The
// callbacks run on io, so a receiver with main-queue state has to hop there itself.
void CastWebRTC::Impl::handleEvent(QByteArrayView line) {
  const std::optional<QJsonObject> ev = base::parseObject(line);
  if (!ev || !ev->value(wire::kKind).isString()) return;
  const QString t = ev->value(wire::kKind).toString();
  if (t == wire::event::kOffer || t == wire::event::kIce) {
    if (ev->value(wire::key::kData).isObject() && onSignal) onSignal(t, ev->value(wire::key::kData).toObject());
  } else if (t == wire::event::kState) {
    const QString state = ev->value(wire::event::kIceKey).toString();
    // Only remembered here. onChildExit uses it to report a failure even if the helper then exits
    // with status 0.
    if (state == wire::event::kIceFailed) connectionFailed = true;
    // The connected state may be reported more than once, but the socket is opened and the owner
    // told the first time only. The socket comes first, so frames sent in answer to onConnected
    // have somewhere to go.
    if (state == wire::event::kIceConnected && !connectedFired) {
      connectedFired = true;
      connectMedia();
      if (onConnected) onConnected();
    }
  } else if (t == wire::event::kBwe) {
    const QJsonValue bps = ev->value(wire::event::kBpsKey);
    // A bit rate that is not a whole number is dropped rather than rounded.
    if (const auto v = bps.isDouble() ? base::exactInteger(bps) : std::nullopt; v && onBitrate) onBitrate(*v);
  } else if (t == wire::event::kReachFail) {
    const QString msg = ev->value(wire::event::kMsgKey).toString();
    HostLog::write(QStringLiteral("cast reachfail (") + msg + QStringLiteral(")"));
    if (onReachFail) onReachFail(msg);
  } else if (t == wire::event::kError) {
    HostLog::write(QStringLiteral("cast sidecar error"));
  }
}

void CastWebRTC::Impl::connectMedia() {
  const int fd = media_socket::connectTo(place.socketPath);
  // mediaFD stays -1 in this case, and writeFrame discards the frames.
  if (fd < 0) {
    HostLog::write(QStringLiteral("cast media socket connect failed"));
    return;
  }
  std::lock_guard lk(mediaMu);
  // stop sets the flag before it takes this lock. So either stop finds the new socket and shuts it
  // down, or this check sees the flag and closes it; no order leaves it open.
  if (stopRequested) {
    ::close(fd);
    return;
  }
  mediaFD = fd;
}

// Can be called repeatedly, as -1 marks the socket as closed. The lock keeps stop from shutting
// down a number that was just closed and perhaps reused.
void CastWebRTC::Impl::closeMedia() {
  std::lock_guard lk(mediaMu);
  if (mediaFD >= 0) ::close(mediaFD);
  mediaFD = -1;
}

void CastWebRTC::Impl::onChildExit() {
  // An exit after stop was asked for, so it is not reported to the owner.
  if (stopped) return;
  stopped = true;
  closeMedia();
  const int sig = process ? process->exitSignal() : 0;
  const int status = process ? process->exitStatus() : -1;
  // Status 0 without a signal is an ordinary end, unless the connection had failed before it.
  const bool failure = sig != 0 || status != 0 || connectionFailed;
  HostLog::write(QStringLiteral("cast sidecar exited") +
                 (sig != 0 ? QStringLiteral(" (signal %1)").arg(sig) : QStringLiteral(" (status %1)").arg(status)) +
                 (connectionFailed ? QStringLiteral(" after its connection failed") : QString()));
  // Nothing will stop this bridge again, so its pipe and socket directory go now.
  releasePlace();
  if (onFailed) onFailed(failure);
}

// Reached from the helper's exit or from the end of the grace period. Clearing the place
// afterwards keeps a later call from removing the same directory again.
void CastWebRTC::Impl::releasePlace() {
  if (process) process->closeStdin();
  std::lock_guard lk(placeMu);
  media_socket::removePlace(place);
  place = {};
}

void CastWebRTC::writeVideo(QByteArray accessUnit, uint64_t ptsUS) {
  d_->enqueue(media_frame::kindVideo, ptsUS, std::move(accessUnit));
}
void CastWebRTC::writeAudio(QByteArray pcm, uint64_t ptsUS) {
  d_->enqueue(media_frame::kindAudio, ptsUS, std::move(pcm));
}
// This kind takes no timestamp from the caller, so 0 is sent in its place.
void CastWebRTC::writeAudioAAC(QByteArray adtsFrame) {
  d_->enqueue(media_frame::kindAudioAAC, 0, std::move(adtsFrame));
}

void CastWebRTC::Impl::enqueue(uint8_t kind, uint64_t ptsUS, QByteArray payload) {
  // A frame the sidecar refuses would end its media reading for the rest of the cast.
  if (stopRequested || size_t(payload.size()) > media_frame::maxPayload) return;
  const int64_t n = payload.size();
  {
    std::lock_guard lk(inflightLock);
    // Only video gives way when writing falls behind; audio adds to the count but is not refused
    // for it. The check precedes the addition, so an accepted frame can take the total over the
    // budget.
    if (kind == media_frame::kindVideo && inflight > kInflightBudget) return;
    inflight += n;
  }
  io->async([this, kind, ptsUS, p = std::move(payload)] { writeFrame(kind, ptsUS, p); });
}

void CastWebRTC::Impl::writeFrame(uint8_t kind, uint64_t ptsUS, const QByteArray& payload) {
  if (mediaFD >= 0) {
    const bool ok = media_socket::sendFrame(mediaFD, kind, ptsUS, payload.constData(), size_t(payload.size()));
    if (!ok) {
      // After stop() shut the socket down the failure is expected, not news.
      if (!stopRequested) HostLog::write(QStringLiteral("cast media socket write failed"));
      // One failed write ends media for this bridge: the socket is not reopened, and later frames
      // pass through unsent.
      closeMedia();
    }
  }
  // Counted down whether the frame was sent or not. Otherwise lost frames would use up the budget
  // and block video for good.
  std::lock_guard lk(inflightLock);
  inflight -= payload.size();
}

// Returns without waiting for the helper to end, and repeated calls do nothing.
void CastWebRTC::stop() {
  Impl& d = *d_;
  if (d.stopRequested.exchange(true)) return;
  {
    std::lock_guard lk(d.mediaMu);
    // Shutting down makes a send blocked on io fail, so the queue can get to the stop task below.
    // Closing is left to io, which may still be using the number.
    if (d.mediaFD >= 0) ::shutdown(d.mediaFD, SHUT_RDWR);
  }
  Impl* self = &d;
  d.io->async([self] {
    if (self->stopped) return;
    self->stopped = true;
    // stdin is still open here and stays so through the grace period, which gives the helper time
    // to read this line and exit by itself.
    self->writeControl(QJsonObject{{wire::kKind, wire::control::kStop}});
    self->closeMedia();
  });
  if (!d.launched) return;
  // The timers hold the bridge's state until the child is dealt with, whatever the owner does meanwhile.
  base::mainQueue().async(
      [s = d_] { s->graceTimer = base::mainQueue().after(base::seconds(kGraceSeconds), [s] { s->graceOver(); }); });
}

// Runs on the main queue when the grace period is over. A helper not yet reaped is asked to end
// with SIGTERM, then killed after a further kKillSeconds.
void CastWebRTC::Impl::graceOver() {
  if (!process->reaped()) {
    process->signal(SIGTERM);
    killTimer =
        base::mainQueue().after(base::seconds(kKillSeconds), [s = shared_from_this()] { s->process->signal(SIGKILL); });
  }
  // Done on io because control lines are written to the same pipe there.
  io->async([this] { releasePlace(); });
}

// Empty before a launch and again once the place has been released.
QString CastWebRTC::socketPath() const {
  std::lock_guard lk(d_->placeMu);
  return QString::fromStdString(d_->place.socketPath);
}

int64_t CastWebRTC::inflightBytes() const {
  std::lock_guard lk(d_->inflightLock);
  return d_->inflight;
}

// The queue runs tasks in order, so when this empty one returns, everything queued before it has
// run.
void CastWebRTC::drainForTesting() {
  d_->io->sync([] {});
}
