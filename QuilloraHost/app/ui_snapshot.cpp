#include "app/ui_snapshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QQuickWindow>
#include <cstring>
#include <functional>
#include <vector>

#include "app/about_window.h"
#include "app/host_windows.h"
#include "app/pairing_window.h"
#include "app/welcome_window.h"
#include "platform/permissions.h"
#include "server/host_state.h"

namespace UISnapshot {
namespace {

struct States {
  HostState live, fresh, pending;
  States() {
    live.setAccessibilityTrusted(platform::permissions().isTrusted());
    live.setScreenRecordingTrusted(platform::permissions().canCaptureScreen());
    // Granted in the desktop's settings but not yet in effect for this process.
    pending.setAccessibilityGranted(true);
    pending.setScreenGranted(true);
  }
};

struct Entry {
  QString name;
  std::function<QQuickWindow*()> make;
};

QImage render(QQuickWindow* w) {
  if (!w) return {};
  w->show();  // on the offscreen platform: laid out and rendered, never on a screen
  QImage image = w->grabWindow();
  w->close();
  delete w;
  return image;
}

}  // namespace

void prepareProcess() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "2");
}

QString folderFromArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--snapshot") == 0) return i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
  }
  return {};
}

void writeAll(const QString& folder, QTextStream& err) {
  const QString path = QFileInfo(folder).absoluteFilePath();
  QDir().mkpath(path);
  States states;
  const std::vector<Entry> entries = {
      {QStringLiteral("welcome"), [&] { return WelcomeWindow::make(states.fresh, {}); }},
      {QStringLiteral("pairing"), PairingWindow::makeView},
      {QStringLiteral("about"), AboutWindow::make},
  };
  for (const Entry& e : entries) {
    const QImage image = render(e.make());
    if (image.isNull()) {
      err << "could not render " << e.name << "\n";
      err.flush();
      continue;
    }
    image.save(QDir(path).filePath(e.name + QStringLiteral(".png")), "PNG");
  }
  err << "wrote snapshots to " << path << "\n";
  err.flush();
}

}  // namespace UISnapshot
