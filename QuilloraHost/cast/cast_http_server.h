#pragma once
#include <QString>

class CastHTTPServer {
 public:
  // Equal length and bytes; visits every byte of a whatever the result, so timing shows only the lengths.
  static bool constantTimeEqual(const QString& a, const QString& b);
  void stop() {}
};
