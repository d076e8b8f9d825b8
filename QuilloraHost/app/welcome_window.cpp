/*
 * Builds the first-run welcome window and the model its QML reads. make() creates the model, gives
 * it the tray state and grant way, then hands it to the window, which takes ownership. Grant, tray
 * and way changes all leave the model through the one changed() signal, so its properties are read
 * again together. The model never touches the window: setUp() and later() emit closeRequested(),
 * which make() connects to closing it.
 */
#include "app/welcome_window.h"

#include <QPointer>
#include <QQuickWindow>

#include "app/dock_presence.h"
#include "app/grant_texts.h"
#include "app/host_symbol.h"
#include "app/host_windows.h"
#include "app/tray_shell.h"
#include "protocol/host_log.h"
#include "server/host_state.h"

// One missing grant is enough for the setup wording: true and false give "Set them up".
QString WelcomeViewModel::primaryTitle(bool accessibility, bool screen) {
  return accessibility && screen ? QStringLiteral("Check permissions") : QStringLiteral("Set them up");
}

QString WelcomeViewModel::statusWord(bool allowed) {
  return allowed ? QStringLiteral("Allowed") : QStringLiteral("Not yet");
}

QString WelcomeViewModel::menuHint(bool trayShown) {
  return trayShown ? QStringLiteral(
                         "Look for the keyboard icon in the tray, at the edge of your panel. Click it "
                         "any time for status, settings, or to quit.")
                   : QStringLiteral(
                         "No tray runs on this desktop, so the menu is the \u201CQuillora Host\u201D "
                         "window at the top-left of your screen. Use it any time for status, settings, "
                         "or to quit.");
}

QString WelcomeViewModel::whereItLives(bool trayShown) {
  return trayShown ? QStringLiteral("It lives in your tray, not the task bar.")
                   : QStringLiteral("It lives in its menu window, not the task bar.");
}

// Takes the current state at once, then updates on each signal. The shell is both sender and
// captured reference, so the connection ends with it and the lambda cannot outlive it.
void WelcomeViewModel::followTray(const TrayShell& shell) {
  trayShown_ = shell.trayShown();
  connect(&shell, &TrayShell::trayShownChanged, this, [this, &shell] {
    trayShown_ = shell.trayShown();
    emit changed();
  });
  emit changed();
}

WelcomeViewModel::WelcomeViewModel(HostState& state, std::function<void()> presentWizard, QObject* parent)
    : QObject(parent), state_(state), presentWizard_(std::move(presentWizard)) {
  connect(&state_, &HostState::accessibilityTrustedChanged, this, &WelcomeViewModel::changed);
  connect(&state_, &HostState::screenRecordingTrustedChanged, this, &WelcomeViewModel::changed);
}

QString WelcomeViewModel::intro() const { return GrantTexts::intro(way_); }
QString WelcomeViewModel::note() const { return GrantTexts::note(way_); }

void WelcomeViewModel::setGrantWay(platform::GrantWay way) {
  way_ = way;
  emit changed();
}

bool WelcomeViewModel::accessibilityAllowed() const { return state_.accessibilityTrusted(); }
bool WelcomeViewModel::screenAllowed() const { return state_.screenRecordingTrusted(); }
QString WelcomeViewModel::primaryTitle() const { return primaryTitle(accessibilityAllowed(), screenAllowed()); }

// Closes first, then opens the wizard. An empty presentWizard_ is only logged, and the window
// still closes.
void WelcomeViewModel::setUp() {
  emit closeRequested();
  if (presentWizard_) presentWizard_();
  else HostLog::write(QStringLiteral("welcome: no hook supplied for the permission wizard"));
}

void WelcomeViewModel::later() { emit closeRequested(); }

namespace WelcomeWindow {
namespace {
// The QPointer turns null when the window is destroyed, so window() then returns null rather than
// a dangling pointer.
QPointer<QQuickWindow>& theWindow() {
  static QPointer<QQuickWindow> w;
  return w;
}
}  // namespace

QQuickWindow* make(HostState& state, std::function<void()> presentWizard, const TrayShell* shell,
                   platform::GrantWay way) {
  HostSymbol::registerWithQml();
  auto* model = new WelcomeViewModel(state, std::move(presentWizard));
  // Tray and way are set before the window is created, so its first reads already get the right
  // texts.
  if (shell) model->followTray(*shell);
  model->setGrantWay(way);
  QQuickWindow* w = HostWindows::create(QStringLiteral("WelcomeWindow.qml"),
                                        {{QStringLiteral("welcome"), QVariant::fromValue<QObject*>(model)}},
                                        QStringLiteral("welcome"));
  if (!w) {
    // The model has no parent yet, so nothing else would free it.
    delete model;
    return nullptr;
  }
  model->setParent(w);
  // Made afresh each time: the window exists only while it is open.
  QObject::connect(w, &QWindow::visibleChanged, w, [w](bool visible) {
    // Deletion waits for the event loop: setUp() is still running in the model, a child of this
    // window, and has yet to call presentWizard_.
    if (!visible) w->deleteLater();
  });
  QObject::connect(model, &WelcomeViewModel::closeRequested, w, [w] {
    w->close();
    DockPresence::recheck();
  });
  return w;
}

void show(HostState& state, std::function<void()> presentWizard, const TrayShell* shell, platform::GrantWay way) {
  // The lambda borrows this call's locals and moves presentWizard out, so it must run before
  // show() returns, and at most once.
  HostWindows::bringForwardSingle(theWindow(), [&] { return make(state, std::move(presentWizard), shell, way); });
}

QQuickWindow* window() { return theWindow(); }
}  // namespace WelcomeWindow
