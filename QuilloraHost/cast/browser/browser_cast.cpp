/*
 * Carries a browser cast from the phone's request to its end. A request passes its checks and
 * starts a receiver server; the server's answer comes back over the main queue, and only then do
 * screen capture and the cast session begin. From there frames and sound flow to the server, while
 * viewer counts flow from the server to the session. The session's stop callback leads back here
 * and moves the server from the current slot to the grace slot. Comparing a server with the
 * current slot is how late answers from a replaced one are recognised.
 */
#include "cast/browser/browser_cast.h"

#include <cmath>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "cast/browser/browser_receiver.h"
#include "cast/session/cast_messages.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

namespace {
const QString kNoPermMsg =
    QStringLiteral("Screen Recording is off — turn it on for Quillora Host in System Settings, then try again.");
const QString kUnreachableMsg =
    QStringLiteral("Your computer isn't on a local network a browser can reach — connect it to Wi-Fi/Ethernet.");
}  // namespace

BrowserCast::BrowserCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop, Parts parts)
    : session_(session),
      owner_(owner),
      desktop_(desktop),
      parts_(std::move(parts)),
      browserCapture_(desktop),
      browserAudio_(desktop.sound(), false) {}

// The anchor goes first, so callbacks already waiting on the main queue find no object once
// teardown has begun.
BrowserCast::~BrowserCast() {
  anchor_.reset();
  browserCapture_.stop();
  browserAudio_.stop();
  if (browserHTTP_) browserHTTP_->forceClose();
  if (browserHTTPGracing_) browserHTTPGracing_->forceClose();
}

// One factor, never above 1, scales both sides, so the proportions hold up to rounding. For 3024 x
// 1964 the height decides: 1440 / 1964 is about 0.733, which gives 2217 x 1440, and the odd width
// then drops to 2216.
QSize BrowserCast::browserCaptureSize(double w, double h, double scale) {
  w *= scale;
  h *= scale;
  double s = 1.0;
  if (w > 1) s = std::min(s, 2560.0 / w);
  if (h > 1) s = std::min(s, 1440.0 / h);
  auto side = [](double v) {
    int n = int(std::round(v));  // halves away from zero
    // Zero and negative sizes end up at 2 as well. Odd sizes go down, not up, so evening them out
    // can't push a side past its limit.
    if (n < 3) n = 2;
    if (n % 2) n -= 1;
    return n;
  };
  return {side(w * s), side(h * s)};
}

void BrowserCast::sendError(ConnectionId to, const QString& rid, const char* code, const QString& msg) {
  owner_.send(CastMessages::startError(rid, QString::fromLatin1(code), msg), to);
}

void BrowserCast::startBrowserCast(const QString& rid, bool audio, const QString& quality) {
  QUILLORA_ON_MAIN();
  // Kept for later: the server answers asynchronously, and both an error and the ownership of the
  // cast go to the connection that asked, even if another is live by then.
  const ConnectionId from = owner_.liveConnection();
  owner_.setLastEvent(QStringLiteral("cast start (browser)"));
  HostLog::write(QStringLiteral("cast browser requested"));
  if (browserHTTPGracing_) {
    browserHTTPGracing_->forceClose();
    browserHTTPGracing_.reset();
  }
  if (!owner_.refreshScreenRecording()) {
    sendError(from, rid, "noperm", kNoPermMsg);
    return;
  }
  const std::optional<QString> ip = owner_.lanAddress();
  if (!ip) {
    sendError(from, rid, "unreachable", kUnreachableMsg);
    return;
  }
  const CastHTTPServer::Credentials cred = CastHTTPServer::newCredentials();
  if (cred.token.isEmpty() || cred.code.isEmpty()) {
    HostLog::write(QStringLiteral("cast browser: no secure random bytes"));
    sendError(from, rid, "unreachable", kUnreachableMsg);
    return;
  }
  QString computer = owner_.computerName();
  if (computer.isEmpty()) computer = QStringLiteral("Mac");
  QByteArray html = BrowserReceiver::page(computer, cred.token, audio);
  auto queue = parts_.makeQueue
                   ? parts_.makeQueue()
                   : std::make_unique<base::SerialQueue>("quillora.casthttp", base::SerialQueue::Runs::onOwnEventLoop);
  auto server = std::make_shared<CastHTTPServer>(*ip, cred.token, cred.code, audio, std::move(html), std::move(queue));
  // The server holds the callbacks set below, so a strong pointer inside them would keep it alive
  // through itself.
  std::weak_ptr<CastHTTPServer> weakServer = server;
  server->onViewersChanged = [w = anchor_.handle(), weakServer](int count) {
    base::mainQueue().async([w, weakServer, count] {
      BrowserCast* self = w.get();
      if (!self || !weakServer.lock()) return;
      self->viewersChanged(count);
    });
  };
  server->onAudioWanted = [w = anchor_.handle(), weakServer](bool on) {
    base::mainQueue().async([w, weakServer, on] {
      BrowserCast* self = w.get();
      auto s = weakServer.lock();
      if (self && s) self->setBrowserAudio(on, s);
    });
  };
  // Set before the start, because startCompleted goes on only with the server in this slot.
  browserHTTP_ = server;
  server->start(
      [w = anchor_.handle(), weakServer, from, ip = *ip, cred, rid, audio, quality](std::optional<quint16> port) {
        base::mainQueue().async([=] {
          BrowserCast* self = w.get();
          auto s = weakServer.lock();
          if (self && s) self->startCompleted(s, port, from, ip, cred.token, cred.code, rid, audio, quality);
        });
      });
}

void BrowserCast::startCompleted(const std::shared_ptr<CastHTTPServer>& server, std::optional<quint16> port,
                                 ConnectionId from, QString ip, QString token, QString code, const QString& rid,
                                 bool audio, const QString& quality) {
  // A newer request has put its own server in the slot, so this one is stopped and the slot left
  // alone.
  if (server != browserHTTP_) {
    server->stop();
    return;
  }
  if (!port) {
    browserHTTP_.reset();
    sendError(from, rid, "unreachable", kUnreachableMsg);
    return;
  }
  // The session got busy while the server was starting. The running cast keeps its owner and
  // callbacks, and no error is sent.
  if (!session_.isIdle()) {
    browserHTTP_.reset();
    server->stop();
    return;
  }
  const QString url =
      QStringLiteral("http://") + ip + QLatin1Char(':') + QString::number(*port) + QStringLiteral("/c/") + token;
  startBrowserCapture(server);
  owner_.setCastOwner(from);
  session_.browserFPS = [w = anchor_.handle()] {
    BrowserCast* self = w.get();
    return self && self->browserHTTP_ ? self->browserHTTP_->fps() : 0;
  };
  // Hooked up before startBrowser, so that a stop finds its way to the server from the session's
  // first moment.
  session_.onStopped = [w = anchor_.handle()] {
    if (BrowserCast* self = w.get()) self->stopBrowserServe();
  };
  session_.startBrowser(rid, url, code, token, audio, quality);
}

void BrowserCast::startBrowserCapture(const std::shared_ptr<CastHTTPServer>& server) {
  std::optional<QSize> display;
  if (parts_.mainDisplaySize) {
    display = parts_.mainDisplaySize();
  } else if (auto d = platform::mainDisplay(desktop_.displays().displays())) {
    display = d->pixelSize();  // points times the backing scale
  }
  // The size is in pixels already, hence the scale of 1. Without a known display the capture is
  // 1920 x 1080.
  const QSize size = display ? browserCaptureSize(display->width(), display->height(), 1.0) : QSize(1920, 1080);
  std::weak_ptr<CastHTTPServer> weakServer = server;
  browserCapture_.start(size.width(), size.height(), 1.0, capture::TVFollow::Full,
                        [weakServer](const capture::EncodedFrame& f) {
                          if (auto s = weakServer.lock()) s->broadcast(f.jpeg);
                        });
}

void BrowserCast::setBrowserAudio(bool on, const std::shared_ptr<CastHTTPServer>& server) {
  // A server in its grace can still report that its last listener left; acting on that would
  // silence the cast that followed.
  if (server != browserHTTP_) return;
  if (!on) {
    browserAudio_.stop();
    return;
  }
  std::weak_ptr<CastHTTPServer> weakServer = server;
  browserAudio_.start([weakServer](const QByteArray& chunk) {
    if (auto s = weakServer.lock()) s->broadcastAudio(chunk);
  });
}

void BrowserCast::viewersChanged(int count) {
  // The count was posted from the server's queue and may arrive after the session has ended or
  // become another kind of cast.
  if (session_.kind() != CastSession::Kind::browser || session_.isIdle()) return;
  session_.setBrowserViewers(count);
  session_.updateBrowserPresence();
  session_.emitStatus();
}

void BrowserCast::stopBrowserServe() {
  browserCapture_.stop();
  browserAudio_.stop();
  // The grace slot holds one server, so an older one is closed before the current one moves in.
  // The move also empties the current slot, which makes late audio requests from that server fail
  // their check.
  if (browserHTTPGracing_) browserHTTPGracing_->forceClose();
  browserHTTPGracing_ = std::exchange(browserHTTP_, nullptr);
  if (browserHTTPGracing_) browserHTTPGracing_->stop();
  session_.browserFPS = nullptr;
}
