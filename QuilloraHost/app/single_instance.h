#pragma once
// One running host per user. A second host would advertise the same computer again, so a new copy ends
// the one already running before it takes over. The running copy holds an exclusive lock on a file in a
// folder private to the user (released by the kernel however the process ends) and listens on a local socket
// beside it, on which a newer copy asks it to quit.
#include <QObject>
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/scheduler.h"

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  struct Paths {
    QString lock;
    QString socket;
  };
  // The folder is chosen from who runs the host, never from its environment: every start of one user has to
  // meet the same lock, whatever it was given as XDG_RUNTIME_DIR, TMPDIR or HOME. The login manager's
  // /run/user/<uid> when it is this user's and closed to others; else /tmp/quillora-host-<uid>, made 0700
  // (the first start makes it, so another user can only take the name before any start ever ran); when that
  // name is someone else's, ~/.local/state/quillora-host of the home the system has for the user. Empty
  // when none of them is usable.
  static QString userFolder();
  static Paths defaultPaths();
  // How long the other copy has to go before it is killed.
  static constexpr base::Duration kDeadline = base::seconds(3.0);
  static constexpr base::Duration kPoll = base::seconds(0.1);

  explicit SingleInstance(Paths paths = defaultPaths());
  ~SingleInstance() override;

  // Blocks until this process holds the lock: at once when no other copy runs; else it asks the holder
  // to quit over the socket (SIGTERM when the ask cannot be delivered), polls every kPoll until the holder
  // has let go of the lock and has ended (its phone port goes only with the process), and when it is still
  // alive at kDeadline, kills it. A signal goes only to a process that is still the same
  // run of this program by this user, so a reused pid is never hit. Returns false when the lock could not
  // be taken, or when cancelWait() was called: the host then runs without it, or quits. Any thread.
  bool endOtherCopies();
  // This copy is quitting while endOtherCopies() waits for the other one: the wait ends at once, without
  // killing it (it was asked to quit already). Also any later call returns false at once. Any thread.
  void cancelWait();
  bool waitCancelled() const;
  // Main thread, after endOtherCopies(): listens for a newer copy's request; `quitRequested` runs on the
  // main queue when one arrives.
  bool listen(std::function<void()> quitRequested);

  bool holdsLock() const { return lockFd_ >= 0; }

 private:
  bool tryLock();
  // Sleeps for `d` unless cancelWait() comes first; false when it did.
  bool pause(base::Duration d);
  bool giveUp();

  Paths paths_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void()> quitRequested_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};
