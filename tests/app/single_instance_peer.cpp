// A host stand-in for the one-running-copy tests: takes over from any running peer in the runtime folder it
// is given (with "default", in the folder the host itself would choose), says "ready" (or "ready nolock") on stdout, then runs until a newer peer asks it to quit. It says
// "taking over" on stderr first, so that tests time the takeover and not the start-up before it. With
// "hang" it stops serving its main thread and ignores SIGTERM, like a host that is stuck. With "linger <s>" it
// lets go of the lock when asked to quit but ends only <s> seconds later, like a host whose teardown is slow.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QCoreApplication app(argc, argv);
  const QString dir = QString::fromLocal8Bit(argv[1]);
  auto instance = std::make_unique<SingleInstance>(
      dir == QLatin1String("default") ? SingleInstance::defaultPaths()
                                      : SingleInstance::Paths{dir + QStringLiteral("/quillora-host.lock"),
                                                              dir + QStringLiteral("/quillora-host.sock")});
  std::fprintf(stderr, "taking over\n");
  std::fflush(stderr);
  const bool locked = instance->endOtherCopies();
  if (locked) instance->listen([] { QCoreApplication::quit(); });
  std::printf(locked ? "ready\n" : "ready nolock\n");
  std::fflush(stdout);
  if (argc > 2 && std::strcmp(argv[2], "hang") == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  const int rc = app.exec();
  if (argc > 3 && std::strcmp(argv[2], "linger") == 0) {
    instance.reset();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
  }
  return rc;
}
