#pragma once
// The phone's screen view: runs the screen-view CaptureController for the subscribed connection and sends
// each JPEG as one prebuilt "tv.frame" line, each lens change as "tv.state" and failures as "tv.err".
// Frames are paced by the connection: at most one send in flight, and the newest finished frame replaces
// one still waiting, so a slow network drops frames instead of queueing them. Main queue only, except the
// frame handler, which builds lines on the capture queue.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "capture/capture_controller.h"

class ScreenViewStream {
 public:
  // Identifies one phone connection; 0 is none. Never reused for another connection.
  using ConnectionId = uint64_t;

  struct Hooks {
    std::function<ConnectionId()> liveConnection;
    // A JSON message for that connection (dropped by the server when it is no longer the live one).
    std::function<void(ConnectionId, const QJsonObject&)> send;
    // The line as it goes on the wire (sealed when the channel is open); none when sealing failed.
    std::function<std::optional<QByteArray>(const QByteArray& line)> wireBytes;
    // Writes bytes as one message; `done` runs on the main queue once the write completed or failed.
    std::function<void(ConnectionId, const QByteArray& bytes, std::function<void()> done)> sendBytes;
    std::function<void(ConnectionId)> cancelConnection;
    // Re-reads the screen-grab grant and returns it.
    std::function<bool()> refreshScreenRecording;
    std::function<void(const QString&)> setLastEvent;
  };

  static constexpr base::Duration kSendWatchdog = base::seconds(1.0);
  static constexpr base::Duration kRetryDelay = base::seconds(2.5);

  ScreenViewStream(capture::CaptureController& capture, Hooks hooks);
  ~ScreenViewStream();

  void startTV(int64_t w, int64_t h, double zoom, const QString& follow);
  void stopTV();

  // The controls of the screen view; they act on the capture whether or not it runs.
  void setFollow(const QString& mode);
  void setZoom(double zoom);
  void setPan(double dx, double dy);
  void pointAt(double x, double y, int64_t seq);
  // Before a pointer move is posted: a lens frozen by pointing lets go and the pointer continues from the
  // middle of what the phone shows.
  void beforePointerMove();

  ConnectionId subscriber() const { return tvSubscriber_; }
  uint64_t sendGeneration() const { return tvSendGen_; }

  // The "tv.frame" line for a frame, keys in their fixed order.
  static QByteArray frameLine(int64_t w, int64_t h, int64_t seq, const QByteArray& jpeg);

 private:
  void sendTVFrame(QByteArray line, ConnectionId subscriber);
  void pumpTVFrame(ConnectionId subscriber);
  void onState(const capture::TVLens& lens, std::optional<QPointF> pointer, ConnectionId subscriber);
  void onStartFailed(ConnectionId subscriber, int64_t w, int64_t h, double zoom, const QString& follow);

  capture::CaptureController& capture_;
  Hooks hooks_;
  ConnectionId tvSubscriber_ = 0;
  std::optional<QByteArray> tvPendingFrame_;
  bool tvSendInFlight_ = false;
  uint64_t tvSendGen_ = 0;
  std::vector<base::Timer> timers_;  // send watchdogs and start retries; each checks what it still applies to
  base::WeakAnchor<ScreenViewStream> anchor_{this};
};
