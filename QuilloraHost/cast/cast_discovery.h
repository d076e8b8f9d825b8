#pragma once
// Discovery of Cast and AirPlay receivers. This build browses for none: it starts and stops, and lists
// no targets.
#include <QJsonArray>
#include <functional>

class CastDiscovery {
 public:
  void start();
  void stop();
  bool isRunning() const { return running_; }
  // The receivers to list: the items of "cast.targets".
  QJsonArray snapshot() const { return {}; }
  std::function<void(const QJsonArray&)> onChange;

 private:
  bool running_ = false;
};
