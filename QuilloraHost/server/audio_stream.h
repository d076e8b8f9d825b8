#pragma once
// The phone's audio stream: the mono system-audio capture sent as prebuilt "aud" lines to the connection
// that subscribed. Main queue, except the chunk handler, which runs on the capture's queue.
#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <functional>
#include <memory>

#include "capture/audio_capture.h"

class AudioStream {
 public:
  using SendJson = std::function<void(const QJsonObject& message, quint64 from)>;
  // Any thread; drops the line when `from` is no longer the live connection.
  using SendLine = std::function<void(const QByteArray& line, quint64 from)>;
  // Re-reads the grant to record the computer's sound and returns it.
  using Granted = std::function<bool()>;

  // source: the desktop's sound; it outlives the stream.
  AudioStream(platform::AudioSource& source, Granted granted, SendJson sendJson, SendLine sendLine);
  ~AudioStream();

  // aud.sub: ends a running stream, then starts one for `connection` (0: no live connection, nothing starts).
  void start(quint64 connection);
  // aud.unsub, and the end or replacement of the connection.
  void stop();
  quint64 subscriber() const { return subscriber_; }
  AudioCapture& capture() { return capture_; }

  // {"t":"aud","r":48000,"d":"<base64>"} and a line feed, built without a JSON encoder.
  static QByteArray line(QByteArrayView chunk);

 private:
  Granted granted_;
  SendJson sendJson_;
  std::shared_ptr<SendLine> sendLine_;  // the chunk handler holds it weakly
  AudioCapture capture_;
  quint64 subscriber_ = 0;
};
