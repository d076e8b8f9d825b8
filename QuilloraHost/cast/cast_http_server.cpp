/*
 * Compares two strings by gathering their differences in one byte.
 */
#include "cast/cast_http_server.h"

#include <QByteArray>

bool CastHTTPServer::constantTimeEqual(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  for (qsizetype i = 0; i < x.size(); ++i) {
    // The wrapped index stays inside y when it is shorter; diff already holds that mismatch.
    const unsigned char other = y.isEmpty() ? 0 : static_cast<unsigned char>(y[i % y.size()]);
    diff |= static_cast<unsigned char>(x[i]) ^ other;
  }
  if (x.isEmpty() && !y.isEmpty()) diff = 1;
  return diff == 0;
}
