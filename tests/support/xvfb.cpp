#include "support/xvfb.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

XvfbServer::XvfbServer(const QString& screen, const QStringList& extraArgs, const QString& logPath)
    : logPath_(logPath) {
  hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
  oldDisplay_ = qgetenv("DISPLAY");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;

  // -displayfd lets Xvfb pick a free display and tell us once it accepts connections.
  QStringList args = {QStringLiteral("Xvfb"),       QStringLiteral("-displayfd"), QString::number(fds[1]),
                      QStringLiteral("-screen"),    QStringLiteral("0"),          screen,
                      QStringLiteral("-nolisten"),  QStringLiteral("tcp"),        QStringLiteral("-noreset"),
                      QStringLiteral("+extension"), QStringLiteral("RANDR")};
  args += extraArgs;
  std::vector<QByteArray> store;
  std::vector<char*> argv;
  for (const auto& a : args) store.push_back(a.toLocal8Bit());
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keep the write end open in the child (clear CLOEXEC by dup2 onto itself is not portable; use a copy).
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  const QByteArray log = logPath.isEmpty() ? QByteArray("/dev/null") : logPath.toLocal8Bit();
  posix_spawn_file_actions_addopen(&fa, 2, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  store[2] = QByteArray("3");
  argv[2] = store[2].data();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;

  QByteArray num;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    num.append(c);
  }
  ::close(fds[0]);
  if (num.isEmpty()) return;
  display_ = QStringLiteral(":") + QString::fromLatin1(num);
  qputenv("DISPLAY", display_.toLocal8Bit());
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (hadDisplay_) qputenv("DISPLAY", oldDisplay_);
  else qunsetenv("DISPLAY");
}

qsizetype XvfbServer::connectionsFrom(qint64 clientPid) const {
  QFile f(logPath_);
  if (logPath_.isEmpty() || !f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray mark = "pid=" + QByteArray::number(clientPid) + " ";
  qsizetype n = 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.contains("connected from") && line.contains(mark)) ++n;
  return n;
}
