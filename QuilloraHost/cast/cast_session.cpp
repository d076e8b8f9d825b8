#include "cast/cast_session.h"

void CastSession::stop() {
  if (isIdle()) return;
  state_ = State{};
  sid_.reset();
  if (onTargetName) onTargetName(std::nullopt);
}

void CastSession::pin(const QString& code, const QString& sid) {
  // Only a cast that waits for a PIN takes one; none runs in this build.
  if (!sid_ || *sid_ != sid || state_.kind != StateKind::starting || state_.text != QLatin1String("pin_required")) return;
  if (typeText) typeText(code + '\n');
}

std::optional<QJsonObject> CastSession::stateSnapshot() const {
  if (!sid_ || isIdle()) return std::nullopt;
  return std::nullopt;  // a running cast describes itself once casts exist
}
