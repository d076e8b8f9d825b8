#pragma once
// A private Xvfb server for tests of the X11 backends. Starts on a free display number, sets DISPLAY for
// this process while it lives, and is killed on destruction.
#include <QString>
#include <QStringList>
#include <sys/types.h>

class XvfbServer {
 public:
  // screen: e.g. "1920x1080x24". extraArgs go to Xvfb as they are. logPath: where the server's own messages
  // go (with "-audit 4" among extraArgs, a line for each client that connects or leaves); none: nowhere.
  // resets: the server resets whenever its last client leaves, as a bare X server does (by default it keeps
  // its state, so a test's clients may come and go).
  explicit XvfbServer(const QString& screen = QStringLiteral("1920x1080x24"), const QStringList& extraArgs = {},
                      const QString& logPath = {}, bool resets = false);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.isEmpty(); }
  // ":N"
  const QString& display() const { return display_; }
  // The server's process: its open descriptors count its clients.
  pid_t pid() const { return pid_; }
  // How many times a process connected, from the audit lines of the log (-audit 4 and a logPath); -1
  // without a log.
  qsizetype connectionsFrom(qint64 clientPid) const;

 private:
  pid_t pid_ = -1;
  QString display_;
  QString logPath_;
  QByteArray oldDisplay_;
  bool hadDisplay_ = false;
};
