// Writes <count> records to the host log at <path> and returns from main at once, as the host does when it
// quits: whatever was written must reach the file, and the exit must be clean.
#include <QString>
#include <cstdlib>

#include "protocol/host_log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HostLog::setPathForTesting(QString::fromLocal8Bit(argv[1]));
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) HostLog::write(QStringLiteral("record %1").arg(i));
  return 0;
}
