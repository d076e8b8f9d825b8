#pragma once
// The host's side of the cast sidecar for one direct cast: starts quillora-cast-helper as a child, writes
// control lines to its standard input, turns its event lines into callbacks, connects to its media socket
// once the cast is connected, writes media frames there within a bounded backlog, and ends the child.
//
// Every pipe and socket operation and every callback runs on the bridge's own serial queue
// ("quillora.cast.webrtc"); the owner hops to its own queue where it needs to. The stop sequence's two
// delays (0.6 s grace, then 2 s from SIGTERM to SIGKILL) run on the main queue's timers, and the child
// stays supervised through them even when the owner lets go of the bridge right after stop().
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CastWebRTC {
 public:
  // Set these before start(); they are called on the bridge's queue.
  std::function<void(const QString& kind, const QJsonObject& data)> onSignal;  // "offer" or "ice" to relay
  std::function<void(int64_t bps)> onBitrate;
  std::function<void()> onConnected;  // the first "connected" state; media connected before
  // The sidecar exited without being stopped. `failure`: it was killed by a signal, exited non-zero, or
  // reported its connection "failed" before it ended; false when it ended normally (exit 0, the receiver
  // closed the session).
  std::function<void(bool failure)> onFailed;
  std::function<void(const QString& reason)> onReachFail;

  // The payload bytes that may wait for the socket before video is dropped (audio never is).
  static constexpr int64_t kInflightBudget = 3 * 1024 * 1024;
  static constexpr double kGraceSeconds = 0.6;  // from stop to SIGTERM and the socket's removal
  static constexpr double kKillSeconds = 2.0;   // from SIGTERM to SIGKILL

  // True when the sidecar can be found: $QUILLORA_CAST_HELPER when it names an executable file, else
  // quillora-cast-helper beside the host's executable (the build tree), else in the installed libexec
  // folder relative to it (kInstalledHelperDir).
  static bool isAvailable();
  static QString helperPath();
  // Where an installed host finds the sidecar, relative to the host's own folder.
  static const char* const kInstalledHelperDir;
  // The lookup itself, for a given environment value and executable directory.
  static QString findHelper(const QString& envValue, const QString& exeDir);

  explicit CastWebRTC(QString castLogPath = QString());
  // Stops the cast when the owner has not.
  ~CastWebRTC();
  CastWebRTC(const CastWebRTC&) = delete;
  CastWebRTC& operator=(const CastWebRTC&) = delete;

  // Starts the child and sends its start line. False when the sidecar is missing or cannot be launched
  // (the caller reports the cast as unsupported), or after stop(). castHost, castPort and appID are sent
  // only with a device address; castPort defaults to 8009.
  bool start(const QString& token, const QString& computer, bool audio, bool legacy, int fps,
             const std::optional<QString>& castHost, const std::optional<int>& castPort, const QString& appID,
             bool hls);
  // One control line, as given (the phone's answer and candidates are relayed this way). Never fails
  // towards the caller.
  void sendControl(const QJsonObject& message);
  void setVolume(double level);  // clamped to 0...1

  // Any thread. Video is dropped while more than kInflightBudget bytes wait; frames before the media
  // connection, after stop, or too long for the sidecar to accept are discarded.
  void writeVideo(QByteArray accessUnit, uint64_t ptsUS);
  void writeAudio(QByteArray pcm, uint64_t ptsUS);
  void writeAudioAAC(QByteArray adtsFrame);

  // Ends the cast's child: the stop line, the media socket shut (a write blocked on a sidecar that
  // stopped reading returns at once), no onFailed from here on, SIGTERM and the socket's removal 0.6 s
  // later, SIGKILL 2 s after that if the child is still there. Idempotent, any thread.
  void stop();

  // The media socket path of this cast (empty before start).
  QString socketPath() const;
  int64_t inflightBytes() const;
  // Waits until the bridge's queue has run everything queued so far (tests).
  void drainForTesting();

 private:
  struct Impl;
  std::shared_ptr<Impl> d_;
};
