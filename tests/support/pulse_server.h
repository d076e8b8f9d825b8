#pragma once
// A private PulseAudio daemon with one null sink ("test", 48 kHz stereo), for tests of the audio backends.
// Runs with its own HOME and XDG_RUNTIME_DIR (mode 0700) and points this process's PULSE_SERVER at it while
// it lives.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "support/temp_dir.h"

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  // Runs pactl against this server; true when it exits 0. Output in *out when given.
  bool pactl(const QStringList& args, QByteArray* out = nullptr) const;
  // Plays raw s16le 48 kHz stereo PCM into the "test" sink, looping until stopTone() or destruction.
  void playTone(const QByteArray& pcmStereo);
  void stopTone();
  QProcessEnvironment env() const { return env_; }
  // SIGKILL, as when the sound server crashes; clients see their connection drop.
  void kill();
  // Kills the daemon if it runs and starts a fresh one on the same socket; true once it answers.
  bool restart();

  // One second of a stereo sine (same on both channels) at amplitude 0..32767.
  static QByteArray sine(double hz, int amplitude, double secs = 1.0);

 private:
  bool launch();
  TempDir dir_;
  QString socket_;
  QProcessEnvironment env_;
  std::unique_ptr<QProcess> daemon_;
  std::unique_ptr<QProcess> player_;
  std::unique_ptr<QProcess> keepAwake_;
  QByteArray oldServer_;
  bool hadServer_ = false;
  bool ok_ = false;
};
