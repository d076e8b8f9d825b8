#pragma once
// The live paths of one browser receiver: one MJPEG stream per viewer, with one part in flight and the
// newest frame replacing a waiting one, the frame rate over the last second, and the sound WebSockets, each
// with a short queue that drops its oldest frame. The server that owns it owns the connections too: it
// hands a connection over once its request asks for a stream, and reports when its output drained or it
// closed. Everything runs on the server's queue; only fps() is read from any thread.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "cast/browser/cast_http_conn.h"

// What the streams need of the server that owns their connections; called on the server's queue only.
class BrowserStreamLink {
 public:
  virtual ~BrowserStreamLink() = default;
  // Writes to the connection if it is still open; false once it is gone.
  virtual bool write(quint64 id, const QByteArray& bytes) = 0;
  // The connection closes once these bytes are out.
  virtual void writeThenClose(CastHTTPConn& c, const QByteArray& bytes) = 0;
  // The same for a connection known by its id, if it is still open.
  virtual void finish(quint64 id, const QByteArray& last) = 0;
  // Drops the connection now; the streams hear of it through forget().
  virtual void cancel(quint64 id) = 0;
  // Runs the task on the server's queue after the delay, unless the server is gone by then.
  virtual void runLater(double seconds, std::function<void()> task) = 0;
  // Seconds on the server's clock.
  virtual double now() const = 0;
  // The cast has ended: pages answer "ended" and no new stream starts.
  virtual bool ended() const = 0;
  virtual void viewersChanged(int viewers) = 0;
  virtual void audioWanted(bool wanted) = 0;
};

class BrowserStreams {
  using Conn = CastHTTPConn;

 public:
  static constexpr double kStallSeconds = 6.0;
  static constexpr int kAudioQueueFrames = 15;
  // How much of a sound socket's incoming bytes is held at once.
  static constexpr qsizetype kSoundReadChunk = 4096;

  explicit BrowserStreams(BrowserStreamLink& link);
  BrowserStreams(const BrowserStreams&) = delete;
  BrowserStreams& operator=(const BrowserStreams&) = delete;

  // The answer's head that opens every stream.
  static const QByteArray& streamHead();
  // What ends a stream: every part already ends with the CR LF that belongs to the delimiter.
  static const QByteArray& streamEnd();
  // The multipart part of one frame, made once and shared by every viewer.
  static QByteArray frameChunk(const QByteArray& jpeg);
  static QByteArray wsBinaryFrame(const QByteArray& payload);
  static QByteArray wsAccept(const QByteArray& key);

  // The connection becomes a viewer and gets the last frame at once, if there is one.
  void addViewer(Conn& c);
  // The connection's sound socket handshake is answered; it listens once the answer is out.
  void acceptSoundSocket(Conn& c, const QString& key);
  void readSound(Conn& c);
  // The connection, a stream or a sound socket, wrote out everything it was given.
  void drained(Conn& c);

  void frame(const QByteArray& jpeg);
  void sound(const QByteArray& pcm);

  // The connection is gone; its viewer or listener goes with it.
  void forget(quint64 id);
  // Closes every stream and sound socket without a report to the owner.
  void closeAll();
  // The same when the cast ends: each stream gets the rest of its part and the closing delimiter first, so
  // that a reader sees the stream end rather than break; one that takes none of it in the stall time is cut.
  void endAll();
  // No frame is kept for the next viewer, and the frame rate reads 0.
  void forgetFrames();
  // Drops every record, for a server going away with its connections.
  void clear();

  int fps() const { return fps_.load(std::memory_order_relaxed); }

 private:
  struct Viewer {
    std::optional<QByteArray> pending;
    bool inFlight = false;
    quint64 gen = 0;
  };
  struct SoundSocket {
    std::deque<QByteArray> queue;
    bool inFlight = false;
  };

  void soundHandshakeSent(Conn& c);
  void pump(quint64 id);
  void pumpSound(quint64 id);
  void removeViewer(quint64 id);
  void removeSocket(quint64 id);
  void recordFrame();

  BrowserStreamLink& link_;
  std::map<quint64, std::unique_ptr<Viewer>> viewers_;
  std::map<quint64, std::unique_ptr<SoundSocket>> sockets_;
  QByteArray lastChunk_;
  bool haveLastChunk_ = false;
  std::deque<double> frameTimes_;
  std::atomic<int> fps_{0};
};
