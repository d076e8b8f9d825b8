#pragma once
// A cast to any browser on the LAN: checks the screen grant and the LAN address, makes the cast's
// credentials and viewer page, runs the browser receiver server with its own screen capture (fit into
// 2560 x 1440), captures sound only while some browser listens, moves the cast session between waiting and
// casting as viewers come and go, and on stop keeps the old server answering "ended" for its grace.
// Main queue only; callbacks from the receiver hold this object and the receiver weakly.
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/weak_handle.h"
#include "capture/audio_capture.h"
#include "capture/capture_controller.h"
#include "cast/browser/cast_http_server.h"
#include "cast/session/cast_owner.h"
#include "cast/session/cast_session.h"

class BrowserCast {
 public:
  using ConnectionId = CastOwner::ConnectionId;
  // What a browser cast is built from; each left empty is the real one.
  struct Parts {
    // The queue of a new receiver server; empty: a thread of its own with a Qt event loop.
    std::function<std::unique_ptr<base::SerialQueue>()> makeQueue;
    // The main display's size in pixels; empty: the desktop's main display.
    std::function<std::optional<QSize>()> mainDisplaySize;
  };

  // The desktop outlives this object.
  BrowserCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop, Parts parts = {});
  ~BrowserCast();

  void startBrowserCast(const QString& rid, bool audio, const QString& quality);

  // The display fitted into 2560 x 1440, even sides of at least 2.
  static QSize browserCaptureSize(double w, double h, double scale);

  std::shared_ptr<CastHTTPServer> receiver() const { return browserHTTP_; }
  std::shared_ptr<CastHTTPServer> gracingReceiver() const { return browserHTTPGracing_; }

 private:
  void startCompleted(const std::shared_ptr<CastHTTPServer>& server, std::optional<quint16> port, ConnectionId from,
                      QString ip, QString token, QString code, const QString& rid, bool audio, const QString& quality);
  void startBrowserCapture(const std::shared_ptr<CastHTTPServer>& server);
  void setBrowserAudio(bool on, const std::shared_ptr<CastHTTPServer>& server);
  void viewersChanged(int count);
  void stopBrowserServe();
  void sendError(ConnectionId to, const QString& rid, const char* code, const QString& msg);

  CastSession& session_;
  CastOwner& owner_;
  platform::Desktop& desktop_;
  Parts parts_;
  capture::CaptureController browserCapture_;
  AudioCapture browserAudio_;
  std::shared_ptr<CastHTTPServer> browserHTTP_, browserHTTPGracing_;
  base::WeakAnchor<BrowserCast> anchor_{this};
};
