// The grants as this desktop has them. On X11 nothing is granted by a user: input works when the X server
// offers XTest, the screen when an MIT-SHM grab of the root window succeeds. On a Wayland session XTest
// reaches only Xwayland's windows and an MIT-SHM grab sees only Xwayland's windows too, so input counts only
// while the desktop portal's remote-desktop session is started, and the screen only while that session
// shares its screen stream; that one session is asked for when a phone first needs it or the user asks for
// either grant, never at start.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <cerrno>

#include "base/this_app.h"
#include "platform/audio_source.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "protocol/host_log.h"
#include "platform/desktop_session.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_shm_probe.h"

#include <X11/extensions/XTest.h>
#include <unistd.h>

namespace platform {
namespace {

bool haveDisplay() {
  const char* d = ::getenv("DISPLAY");
  return d && *d;
}

bool xtestOffered(const x11::Connection& c) {
  int ev = 0, er = 0, maj = 0, min = 0;
  return c.ok() && XTestQueryExtension(c.get(), &ev, &er, &maj, &min) == True;
}

bool xtestUsable() {
  if (!haveDisplay()) return false;
  x11::Connection c;
  return xtestOffered(c);
}

bool portalInputStarted() {
  return portal::RemoteDesktop::shared().state() == portal::RemoteDesktop::State::started;
}

// One connection and one segment for all the asks. A connection the server dropped is opened again at the
// next ask, so a display that comes back is seen.
class X11GrantChecks final : public GrantChecks {
 public:
  bool canPostEvents() override {
    if (waylandSession()) return portalInputStarted();
    return connected() && xtestOffered(*connection_);
  }
  bool canCaptureScreen() override {
    if (waylandSession()) return portal::RemoteDesktop::captureInEffect();
    return connected() && probe_->grabWorks();
  }

 private:
  bool connected() {
    if (connection_ && connection_->ok()) return true;
    probe_.reset();
    connection_.reset();
    if (!haveDisplay()) return false;
    auto c = std::make_unique<x11::Connection>();
    if (!c->ok()) return false;
    connection_ = std::move(c);
    probe_ = std::make_unique<x11::RootShmProbe>(*connection_);
    return true;
  }

  // Declared first: the probe's segment is detached over the connection before it closes.
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<x11::RootShmProbe> probe_;
};

class AskEachTime final : public GrantChecks {
 public:
  explicit AskEachTime(Permissions& p) : p_(p) {}
  bool canPostEvents() override { return p_.canPostEvents(); }
  bool canCaptureScreen() override { return p_.canCaptureScreen(); }

 private:
  Permissions& p_;
};

// The README's permissions section: found beside the executable or in one of its parent folders (the build
// tree), or in the installed documentation folder.
QString readmePath() {
  const QString exe = base::ownExecutablePath();
  if (exe.isEmpty()) return {};
  QDir dir = QFileInfo(exe).absoluteDir();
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
  bool canPostEvents() override {
    if (waylandSession()) return portalInputStarted();
    return xtestUsable();
  }
  std::unique_ptr<GrantChecks> openChecks() override { return std::make_unique<X11GrantChecks>(); }
  bool canCaptureScreen() override {
    if (waylandSession()) return portal::RemoteDesktop::captureInEffect();
    return haveDisplay() && x11::rootShmGrabWorks();
  }
  bool canRecordSound() override { return canRecordSystemSound(); }
  void requestAccessibility() override {
    if (waylandSession()) {
      portal::RemoteDesktop::shared().start();
      return;
    }
    HostLog::write(QStringLiteral("permissions: input needs an X server with XTest; nothing to ask for"));
  }
  void inputWantedByPhone() override {
    if (!waylandSession()) return;
    auto& rd = portal::RemoteDesktop::shared();
    // A session the desktop closed (a lock, a log-out, a portal restart, "Stop sharing") is made again at
    // the next phone session, never within the one it was closed in; a remembered consent makes it silent.
    if (rd.state() == portal::RemoteDesktop::State::idle || rd.state() == portal::RemoteDesktop::State::closed)
      rd.start();
  }
  bool forgetGrants() override { return portal::RemoteDesktop::forgetRememberedConsent(); }
  void onInputGrantChange(std::function<void()> f) override {
    if (waylandSession()) portal::RemoteDesktop::shared().subscribe(std::move(f));
  }
  void requestScreenCapture() override {
    if (waylandSession()) {
      portal::RemoteDesktop::shared().start();
      return;
    }
    HostLog::write(QStringLiteral("permissions: screen capture needs an X server with MIT-SHM; nothing to ask for"));
  }
  void openSettingsPane(const QString& anchor) override {
    // On a Wayland session the desktop's own dialog is where input and the screen are granted.
    if (waylandSession() &&
        (anchor == QLatin1String("Privacy_Accessibility") || anchor == QLatin1String("Privacy_ScreenCapture")))
      return;
    const QString readme = readmePath();
    if (readme.isEmpty()) return;
    QUrl url = QUrl::fromLocalFile(readme);
    url.setFragment(QStringLiteral("permissions"));
    openUrl(url.toString(QUrl::FullyEncoded));
  }
};

std::atomic<Permissions*> g_testing{nullptr};

}  // namespace

std::unique_ptr<GrantChecks> Permissions::openChecks() { return std::make_unique<AskEachTime>(*this); }

Permissions& permissions() {
  static LinuxPermissions live;
  Permissions* t = g_testing.load();
  return t ? *t : live;
}

void setPermissionsForTesting(Permissions* p) { g_testing.store(p); }

int probeStatus() {
  LinuxPermissions p;
  // A fresh process has no portal session: on Wayland it can say nothing about input or the screen (XTest
  // and MIT-SHM work on Xwayland, and reach only its windows).
  const bool post = !waylandSession() && p.canPostEvents();
  const bool screen = !waylandSession() && p.canCaptureScreen();
  return (post ? 1 : 0) | (post ? 2 : 0) | (screen ? 4 : 0);
}

bool openUrl(const QString& url) {
  const QByteArray exe = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("xdg-open")));
  if (exe.isEmpty()) return false;
  // xdg-open is re-parented to init: no thread waits for it and no zombie is left. It keeps the host's output.
  return process::spawnDetached(exe.toStdString(), {"xdg-open", url.toStdString()},
                                {process::kDevNull, STDOUT_FILENO, STDERR_FILENO});
}

}  // namespace platform
