#include "support/xvfb.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

XvfbServer::XvfbServer(const QString& screen, const QStringList& extraArgs, const QString& logPath, bool resets)
    : logPath_(logPath) {
  hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
  oldDisplay_ = qgetenv("DISPLAY");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;

  // -displayfd lets Xvfb pick a free display and tell us once it accepts connections (the pipe is the
  // child's descriptor 3).
  QStringList args = {QStringLiteral("Xvfb"),      QStringLiteral("-displayfd"), QStringLiteral("3"),
                      QStringLiteral("-screen"),   QStringLiteral("0"),          screen,
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"),        QStringLiteral("+extension"),
                      QStringLiteral("RANDR")};
  if (!resets) args += QStringLiteral("-noreset");
  args += extraArgs;
  std::vector<QByteArray> store;
  std::vector<char*> argv;
  for (const auto& a : args) store.push_back(a.toLocal8Bit());
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  const QByteArray log = logPath.isEmpty() ? QByteArray("/dev/null") : logPath.toLocal8Bit();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server ends with the test, even one that crashes, and holds none of the test's output: CTest waits
    // for the test's output to close, so a server left holding it would turn a crash into a timeout.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    // The display number's pipe as descriptor 3, open across exec.
    if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(fds[1], 3) < 0) ::_exit(127);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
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
