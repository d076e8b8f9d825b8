#pragma once
// Finding this process's own logind session, which both locking the screen and watching the lock need.
#include <QByteArray>
#include <QDBusMessage>
#include <QString>
#include <unistd.h>

namespace platform::logind {

inline const QString kService = QStringLiteral("org.freedesktop.login1");

// The Manager call whose reply is the session's object path: the session the desktop started us in, else the
// one logind finds for our pid.
inline QDBusMessage ownSessionLookup() {
  const QByteArray sessionId = qgetenv("XDG_SESSION_ID");
  QDBusMessage find = QDBusMessage::createMethodCall(
      kService, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
      sessionId.isEmpty() ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
  if (sessionId.isEmpty()) find << static_cast<uint>(::getpid());
  else find << QString::fromLocal8Bit(sessionId);
  return find;
}

}  // namespace platform::logind
