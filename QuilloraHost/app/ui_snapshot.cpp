#include "app/ui_snapshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstring>
#include <functional>
#include <vector>

#include "app/about_window.h"
#include "app/host_windows.h"
#include "app/pairing_window.h"
#include "app/permission_wizard.h"
#include "app/settings_toggle_animation.h"
#include "app/welcome_window.h"
#include "platform/desktop.h"
#include "server/host_state.h"

namespace UISnapshot {
namespace {

struct States {
  HostState live, fresh, pending;
  explicit States(platform::Permissions& grants) {
    // What this process can use now; a grant it can use is a granted one.
    const bool input = grants.isTrusted();
    const bool screen = grants.canCaptureScreen();
    live.setAccessibilityTrusted(input);
    live.setAccessibilityGranted(input);
    live.setScreenRecordingTrusted(screen);
    live.setScreenGranted(screen);
    // Granted in the desktop's settings but not yet in effect for this process.
    pending.setAccessibilityGranted(true);
    pending.setScreenGranted(true);
  }
};

struct Entry {
  QString name;
  std::function<QQuickWindow*()> make;
};

// Only the host state: the wizard's refreshes, requests and relaunch are not there, and the wizard is never
// started, so nothing is checked, asked for or scheduled while it is drawn.
QQuickWindow* wizard(HostState& state, platform::GrantWay way, std::optional<int> startAt) {
  WizardServer server;
  server.state = &state;
  server.grantWay = [way] { return way; };
  return PermissionWizard::makeView(server, startAt);
}

// The settings picture alone, at rest, in a 520 × 240 frame on the deck colour, titled as the wizard's
// first page titles it.
QQuickWindow* illustration(bool granted, platform::GrantWay way) {
  QQmlComponent component(&HostWindows::engine());
  component.setData(R"(
    import QtQuick
    import QtQuick.Window
    import Quillora.Look
    Window {
      id: frame
      required property QtObject anim
      required property string paneTitle
      width: 520; height: 240; color: HostDeck.deck
      SettingsToggleIllustration {
        objectName: "illustration"
        width: frame.width
        height: frame.height
        anim: frame.anim
        appName: "Quillora Host"
        paneTitle: frame.paneTitle
      }
    })",
                    QUrl(QStringLiteral("qrc:/app/qml/IllustrationSnapshot.qml")));
  auto* anim = new SettingsToggleAnimation;
  anim->setGranted(granted);
  QObject* root = component.isReady()
                      ? component.createWithInitialProperties(
                            {{QStringLiteral("anim"), QVariant::fromValue<QObject*>(anim)},
                             {QStringLiteral("paneTitle"), PermissionStep::all(way).front().paneTitle()}})
                      : nullptr;
  auto* w = qobject_cast<QQuickWindow*>(root);
  if (!w) {
    delete root;
    delete anim;
    return nullptr;
  }
  anim->setParent(w);
  return w;
}

QImage render(QQuickWindow* w) {
  if (!w) return {};
  w->show();  // on the offscreen platform: laid out and rendered, never on a screen
  // The window at rest, no control focused: whether an offscreen window is active as soon as it shows (and so
  // whether its first control draws its focus ring) differs between Qt releases.
  if (QQuickItem* focused = w->activeFocusItem(); focused && focused != w->contentItem()) focused->setFocus(false);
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

void writeAll(const QString& folder, platform::Desktop& desktop, QTextStream& err) {
  const QString path = QFileInfo(folder).absoluteFilePath();
  QDir().mkpath(path);
  States states(desktop.grants());
  const platform::GrantWay kind = desktop.grants().grantWay();
  const std::vector<Entry> entries = {
      {QStringLiteral("wizard-1-accessibility"), [&] { return wizard(states.fresh, kind, std::nullopt); }},
      {QStringLiteral("wizard-2-screen"), [&] { return wizard(states.fresh, kind, 1); }},
      {QStringLiteral("wizard-1-granted"), [&] { return wizard(states.live, kind, std::nullopt); }},
      {QStringLiteral("wizard-3-summary"), [&] { return wizard(states.fresh, kind, 2); }},
      {QStringLiteral("wizard-1-restart-pending"), [&] { return wizard(states.pending, kind, 0); }},
      {QStringLiteral("wizard-3-restart-pending"), [&] { return wizard(states.pending, kind, 2); }},
      {QStringLiteral("welcome"), [&] { return WelcomeWindow::make(states.fresh, {}, nullptr, kind); }},
      {QStringLiteral("pairing"), PairingWindow::makeView},
      {QStringLiteral("about"), AboutWindow::make},
      {QStringLiteral("illustration"), [kind] { return illustration(false, kind); }},
      {QStringLiteral("illustration-granted"), [kind] { return illustration(true, kind); }},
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
