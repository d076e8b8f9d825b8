#pragma once
// Real file-system faults for the store tests: a small tmpfs that can be filled to the last byte, mounted in a
// mount namespace of this process's own (nothing propagates back to the machine), and a switch of the whole
// process (every thread) to another user, so that file modes bind as they do for a user who is not root.
// Both need root; without it they report why and the test skips.
#include <sys/types.h>

#include <QString>

// Moves the process into a mount namespace of its own, once. Threads started afterwards share it; call it
// before starting the threads that must see the mounts (the identity's queue is started with the Identity).
bool enterOwnMountNamespace();

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `bytes` at `mountPoint` (created), whose root belongs to `owner` with mode 0700.
  SmallTmpfs(const QString& mountPoint, qint64 bytes, uid_t owner = 0);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const QString& error() const { return error_; }
  const QString& path() const { return path_; }
  // Writes a file that takes every free block; true when the next write there fails with ENOSPC.
  bool fill();
  // Removes that file again.
  void unfill();

 private:
  QString path_;
  QString error_;
  bool mounted_ = false;
};

// While it lives, the effective user and group of every thread of the process are `uid`/`gid`; the saved
// user stays root, so the destructor can switch back.
class AsUser {
 public:
  AsUser(uid_t uid, gid_t gid);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};
