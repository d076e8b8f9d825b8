#pragma once
// The desktop portal's remote-desktop session (org.freedesktop.portal.RemoteDesktop): the way a program
// posts keys and pointer events into a Wayland session. The user's answer to the portal's consent dialog is
// the grant; while the session is started, the Notify* calls (or, where the portal offers ConnectToEIS, an EIS
// connection that libei speaks) reach the seat as a virtual keyboard and pointer.
//
// One session for the desktop's life (the desktop object owns it). Each portal method answers through a
// Request object (portal_request.h). Every D-Bus call is asynchronous: the consent dialog may wait for the user for minutes and nothing blocks meanwhile.
// The portal handles each call on a thread of its own, so calls in flight together reach the compositor in
// any order (a Shift release before its press leaves Shift down): input goes one call at a time, each after
// the previous one's reply, and pointer moves that queue up meanwhile are merged into one.
// The session also selects a screen-cast source (the monitor, the cursor as metadata) before Start, so the one
// consent covers input and capture; Start names the PipeWire stream(s), which the screen cast the session is given
// (portal_screen_cast.h) shares with capture threads. A desktop that cannot share its screen fails such a
// Start (code 2): the session is then asked again for input alone, and later sessions of this run ask for
// input alone.
//
// Remembered consent: a portal whose RemoteDesktop interface is version 2 or later keeps the answer when
// SelectDevices asks for persist_mode 2; Start then gives a restore token, which the next session passes so
// that it starts without the dialog. Tokens are single-use: each Start's replaces the kept one. A token the
// portal does not take is dropped and the session asked once more without it. Version 1 (GNOME 43) cannot
// remember, so there the dialog shows once per host start. A portal without the interface at all (sway's and
// other wlroots desktops') is not version 1: it is said once, and nothing is asked of it.
//
// The portal is talked to on a D-Bus connection of its own. When the host's desktop entry is installed, the
// host registers its application id there first (the portal's host Registry), so the grant belongs to this
// program and the dialog names it.
// Main thread only, except where a method says otherwise.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/linux/portal_request.h"
#include "platform/linux/portal_screen_cast.h"

namespace platform::portal {

class RemoteDesktop : public QObject {
  Q_OBJECT
 public:
  enum class State : uint8_t {
    idle,         // never asked in this run
    asking,       // the session is being set up or the consent dialog is showing
    started,      // keyboard and pointer are ours
    refused,      // the user (or the portal) said no
    closed,       // the desktop ended a started session
    failed,       // no portal, or it answered in a way that gives no input
    unavailable,  // the portal has no RemoteDesktop interface: nothing is asked (until another portal runs)
  };

  // Nothing is asked until start(). After the application object. cast: where the started session's streams
  // go, shared with whoever reads them (a screen cast of its own when none is given).
  explicit RemoteDesktop(std::shared_ptr<ScreenCast> cast = nullptr, QObject* parent = nullptr);

  // Any thread: the permission checks read it from their worker.
  State state() const { return state_.load(std::memory_order_acquire); }
  // Counts the started sessions: a change tells the sink that the seat's devices are new.
  uint32_t generation() const { return generation_; }
  // Sets up and starts a session unless one is being set up or running.
  void start();
  // Called on every state change, on the main thread.
  void subscribe(std::function<void()> onChange);

  // Input on the started session, one call after the other in their order; dropped otherwise.
  void keysym(uint32_t keysym, bool down);
  void pointerMotion(double dx, double dy);
  void pointerButton(int32_t evdevButton, bool down);
  // One discrete step count on one axis (0 vertical, 1 horizontal); positive is down or right.
  void pointerAxisDiscrete(uint32_t axis, int32_t steps);
  // A smooth scroll by a distance in logical pixels (positive down or right), ended at once.
  void pointerAxis(double dx, double dy);
  // Moves the pointer to (x, y) in the stream's own pixels (0,0 its top left); needs the stream of the
  // started session. Moves that queue up meanwhile keep only the last one.
  void pointerMotionAbsolute(uint32_t stream, double x, double y);
  // A move by one pixel and back, as two moves that are not merged.
  void pointerNudge();
  // The input given so far goes now; what comes after waits this long.
  void holdInput(int ms);

  // Screen capture: the streams the started session shares. Any thread.
  ScreenCast& screenCast() { return *cast_; }
  const ScreenCast& screenCast() const { return *cast_; }

  // The started session's input goes through EIS (libei) rather than the Notify* calls, which the portal
  // then refuses. Set before the state turns to started.
  bool usesEis() const { return eisFd_ >= 0 || eisTaken_; }
  // The EIS connection of the started session, once: its fd (the caller owns it), or -1.
  int takeEisFd();

  // How long input waits after the warm-up of a session's new devices (their first events are lost).
  static constexpr int kWarmUpMs = 500;

  // The connection every portal call of the host goes over. Any thread.
  static QDBusConnection bus();
  // The application id to register with the portal: the host's own when its desktop entry is installed
  // (in XDG_DATA_HOME or XDG_DATA_DIRS), else empty (the portal then knows the host by no id).
  static QString registrationId();
  // Forgets the remembered consent (the restore token), so the next session asks again. True when there
  // was one.
  static bool forgetRememberedConsent();
  // Whether this portal can remember a consent (known once a session was asked for).
  bool remembers() const { return version_ >= 2; }

 private slots:
  // A session's Closed signal: only the current session's counts (the signal of one we already let go of
  // may still be on its way).
  void onSessionClosed(const QDBusMessage& signal);
  void onPortalGone();

 private:
  void onClosed();
  void onResponse(uint code, const QVariantMap& results);
  enum class Step : uint8_t {
    none,
    registerApp,
    queryVersion,
    checkInterface,
    createSession,
    selectDevices,
    selectSources,
    startSession
  };
  // The setup, one step after the other: register (once per portal instance), learn the version (once),
  // create the session, select its devices and sources, start it, take over the result.
  void registerApp();
  void queryVersion();
  // The version could not be read: whether the portal has the interface at all decides what follows.
  void checkInterface();
  void logVersionAndCreateSession();
  void createSession();
  void selectDevices();
  void selectSources();
  void started(const QVariantMap& results);
  // Start did not succeed: true when another attempt was made (without the token, or for input alone).
  bool retryAfterFailedStart(uint code);
  // Closes the session on the portal's side and drops our view of it; the state stays as it is.
  void closeSession();

  void call(Step step, const QString& interface, const QString& method, QList<QVariant> args, QVariantMap options);
  void callStart();
  // After Start: asks for an EIS connection where the portal offers one, then calls `then`.
  void connectToEis(std::function<void()> then);
  void closeEisFd();
  void setStreams(std::vector<CastStream> s);
  void callFailed(const QString& what);
  void finish(State s);
  void setState(State s);
  void notify(const QString& method, QList<QVariant> args);
  void pump();
  QDBusMessage message(const QString& method, QList<QVariant> args) const;

  const std::shared_ptr<ScreenCast> cast_;
  std::atomic<State> state_{State::idle};
  Step step_ = Step::none;
  uint32_t generation_ = 0;
  uint32_t tokenCounter_ = 0;
  int version_ = -1;             // the portal's RemoteDesktop version; -1 until asked
  bool registered_ = false;      // the Registry call went to the running portal
  bool tokenUsed_ = false;       // this attempt passed the kept restore token
  bool tokenInputOnly_ = false;  // ... and it was of a session of input alone
  bool retriedWithoutToken_ = false;
  bool screenSelected_ = false;  // this attempt selected a screen source
  bool inputOnly_ = false;       // the desktop failed a session with the screen: ask for input alone
  QString session_;
  Request request_{bus()};
  std::vector<std::function<void()>> subscribers_;
  QTimer warmUp_;
  std::deque<QDBusMessage> warming_;  // what was given before a hold, sent during it
  std::deque<QDBusMessage> queued_;   // input waiting for its turn
  bool inFlight_ = false;
  int eisFd_ = -1;
  bool eisTaken_ = false;
};

}  // namespace platform::portal
