/*
 * Carries SIGINT and SIGTERM out of signal context into the Qt event loop: the handler writes one
 * byte to a socket pair, and a notifier on the other end drains it and quits the application.
 */
#include "base/unix_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace base {

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  // The result can be ignored when the socket is full: unread bytes already wake the notifier.
  [[maybe_unused]] auto r = ::write(g_pipe[1], &c, 1);  // async-signal-safe
}
}  // namespace

void installQuitOnSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  // The descriptor doubles as the installed flag, so a repeated call adds no second notifier.
  if (g_pipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
  auto* n = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(n, &QSocketNotifier::activated, [] {
    char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace base
