// The grants as this desktop has them. Nothing is granted by a user here: input works when the X server
// offers XTest (or uinput is open to us), the screen when an MIT-SHM grab of the root window succeeds.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio_source.h"
#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

bool haveDisplay() {
  const char* d = ::getenv("DISPLAY");
  return d && *d;
}

bool xtestUsable() {
  if (!haveDisplay()) return false;
  x11::Connection c;
  if (!c.ok()) return false;
  int ev = 0, er = 0, maj = 0, min = 0;
  return XTestQueryExtension(c.get(), &ev, &er, &maj, &min) == True;
}

bool uinputWritable() { return ::access("/dev/uinput", W_OK) == 0; }

bool shmGrabWorks() {
  if (!haveDisplay()) return false;
  x11::Connection c;
  if (!c.ok() || !XShmQueryExtension(c.get())) return false;
  Display* dpy = c.get();
  const int screen = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap, nullptr,
                                &info, 8, 8);
  if (!img) return false;
  bool ok = false;
  info.shmid = ::shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(img->height), IPC_CREAT | 0600);
  if (info.shmid >= 0) {
    info.shmaddr = img->data = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
    ::shmctl(info.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (info.shmaddr != reinterpret_cast<char*>(-1)) {
      info.readOnly = False;
      if (XShmAttach(dpy, &info)) {
        ok = XShmGetImage(dpy, RootWindow(dpy, screen), img, 0, 0, AllPlanes) == True;
        XSync(dpy, False);
        ok = ok && c.takeError() == 0;
        XShmDetach(dpy, &info);
        XSync(dpy, False);
      }
      ::shmdt(info.shmaddr);
    }
  }
  img->data = nullptr;
  XDestroyImage(img);
  return ok;
}

// The README's permissions section: found beside the executable or in one of its parent folders (the build
// tree), or in the installed documentation folder.
QString readmePath() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  QDir dir = QFileInfo(QString::fromLocal8Bit(exe, int(n))).absoluteDir();
  const QString installed = dir.absoluteFilePath(QStringLiteral("../share/doc/quillora-host/README.md"));
  for (int i = 0; i < 5; ++i) {
    if (QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("README.md")))) return dir.absoluteFilePath(QStringLiteral("README.md"));
    if (!dir.cdUp()) break;
  }
  return QFileInfo::exists(installed) ? QFileInfo(installed).canonicalFilePath() : QString();
}

class LinuxPermissions final : public Permissions {
 public:
  bool isTrusted() override { return canPostEvents(); }
  bool canPostEvents() override { return xtestUsable() || uinputWritable(); }
  bool canCaptureScreen() override { return shmGrabWorks(); }
  bool canRecordSound() override { return canRecordSystemSound(); }
  void requestAccessibility() override {
    HostLog::write(QStringLiteral(
        "permissions: input needs an X server with XTest (or a writable /dev/uinput); nothing to ask for"));
  }
  void requestScreenCapture() override {
    HostLog::write(QStringLiteral("permissions: screen capture needs an X server with MIT-SHM; nothing to ask for"));
  }
  void openSettingsPane(const QString&) override {
    const QString readme = readmePath();
    if (readme.isEmpty()) return;
    QUrl url = QUrl::fromLocalFile(readme);
    url.setFragment(QStringLiteral("permissions"));
    openUrl(url.toString(QUrl::FullyEncoded));
  }
};

std::atomic<Permissions*> g_testing{nullptr};

}  // namespace

Permissions& permissions() {
  static LinuxPermissions live;
  Permissions* t = g_testing.load();
  return t ? *t : live;
}

void setPermissionsForTesting(Permissions* p) { g_testing.store(p); }

int probeStatus() {
  LinuxPermissions p;
  const bool post = p.canPostEvents();
  return (post ? 1 : 0) | (post ? 2 : 0) | (p.canCaptureScreen() ? 4 : 0);
}

bool openUrl(const QString& url) {
  const QByteArray u = url.toUtf8();
  char prog[] = "xdg-open";
  char* argv[] = {prog, const_cast<char*>(u.constData()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  // xdg-open hands the URL on and exits quickly; reap it off the caller's thread.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return true;
}

}  // namespace platform
