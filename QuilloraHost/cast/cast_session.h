#pragma once
// The one cast at a time. Until a cast kind is built into this host the session stays idle: stop and pin
// have nothing to act on and the snapshot is empty.
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

class CastSession {
 public:
  enum class StateKind { starting, paused, idle, casting };
  struct State {
    StateKind kind = StateKind::idle;
    QString text;  // the stage of starting, the reason of paused
  };

  const State& state() const { return state_; }
  bool isIdle() const { return state_.kind == StateKind::idle; }
  // The running cast's session identifier; none when no cast runs.
  const std::optional<QString>& sid() const { return sid_; }

  // Stops the running cast with the reason "user"; nothing when idle.
  void stop();
  // Types a receiver PIN when the cast with this sid waits for one; otherwise dropped.
  void pin(const QString& code, const QString& sid);
  // The "cast.state" message of the running cast, or none when no cast is under way.
  std::optional<QJsonObject> stateSnapshot() const;

  std::function<void(const QJsonObject&)> onFrame;
  std::function<void(const std::optional<QString>&)> onTargetName;
  std::function<void(const QString&)> typeText;

 private:
  State state_;
  std::optional<QString> sid_;
};
