#pragma once
// The bridge to the cast sidecar of a direct cast. Only the lookup of the sidecar exists in this build.
#include <QJsonObject>
#include <QString>

class CastWebRTC {
 public:
  // True when the sidecar can be found: $QUILLORA_CAST_HELPER when it names an executable file, else
  // quillora-cast-helper beside the host's executable (or in its build tree's sidecar folder).
  static bool isAvailable();
  // The path isAvailable found, empty when none.
  static QString helperPath();

  void setVolume(double level);
  void sendControl(const QJsonObject& obj);
  void stop();
};
