// The grants as an X11 desktop has them: nothing is granted by a user. Input works when the X server offers
// XTest, the screen when an MIT-SHM grab of the root window succeeds.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/this_app.h"
#include "platform/audio_source.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "protocol/host_log.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_restore_token.h"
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

// One connection and one segment for all the asks. A connection the server dropped is opened again at the
// next ask, so a display that comes back is seen.
class X11GrantChecks final : public GrantChecks {
 public:
  bool canPostEvents() override { return connected() && xtestOffered(*connection_); }
  bool canCaptureScreen() override { return connected() && probe_->grabWorks(); }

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

// Both asks over one connection. A bare X server (one that no session holds) resets when its last client
// leaves: asks over a connection each would let it reset between them, and a connection that arrives during
// the reset is dropped with the old clients. connected: the connection opened and outlived both asks.
struct ProbeAnswer {
  bool connected = false;
  bool post = false;
  bool screen = false;
};

ProbeAnswer askOnce() {
  x11::Connection c;
  if (!c.ok()) return {};
  ProbeAnswer a;
  a.post = xtestOffered(c);
  a.screen = x11::RootShmProbe(c).grabWorks();
  a.connected = c.ok();
  return a;
}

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
    if (QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("README.md"))))
      return dir.absoluteFilePath(QStringLiteral("README.md"));
    if (!dir.cdUp()) break;
  }
  return QFileInfo::exists(installed) ? QFileInfo(installed).canonicalFilePath() : QString();
}

class X11Permissions final : public Permissions {
 public:
  bool isTrusted() override { return canPostEvents(); }
  bool canPostEvents() override { return xtestUsable(); }
  std::unique_ptr<GrantChecks> openChecks() override { return std::make_unique<X11GrantChecks>(); }
  bool canCaptureScreen() override { return haveDisplay() && x11::rootShmGrabWorks(); }
  bool canRecordSound() override { return canRecordSystemSound(); }
  void requestAccessibility() override {
    HostLog::write(QStringLiteral("permissions: input needs an X server with XTest; nothing to ask for"));
  }
  // A consent remembered by the portal of an earlier Wayland session is the only grant kept for the host.
  bool forgetGrants() override { return portal::forgetRememberedConsent(); }
  void requestScreenCapture() override {
    HostLog::write(QStringLiteral("permissions: screen capture needs an X server with MIT-SHM; nothing to ask for"));
  }
  void openSettingsPane(const QString&) override { openPermissionsReadme(); }
};

}  // namespace

void openPermissionsReadme() {
  const QString readme = readmePath();
  if (readme.isEmpty()) return;
  QUrl url = QUrl::fromLocalFile(readme);
  url.setFragment(QStringLiteral("permissions"));
  openUrl(url.toString(QUrl::FullyEncoded));
}

std::unique_ptr<GrantChecks> Permissions::openChecks() { return std::make_unique<AskEachTime>(*this); }

std::unique_ptr<Permissions> makeX11Permissions() { return std::make_unique<X11Permissions>(); }

int x11ProbeStatus() {
  if (!haveDisplay()) return 0;
  // A server in the middle of a reset refuses or drops new clients for moments; it is waited for, once and
  // for a bounded time, rather than answered "no". Other clients coming and going can make it reset again,
  // so the wait asks until one connection outlives both asks. Xlib tells a refusal from a drop by no
  // reliable errno, so a display where no server runs costs the whole wait (the probe is off the main queue).
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::seconds(2);
  ProbeAnswer a = askOnce();
  while (!a.connected && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a = askOnce();
  }
  return (a.post ? 1 | 2 : 0) | (a.screen ? 4 : 0);
}

}  // namespace platform
