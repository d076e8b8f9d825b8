#pragma once
// The one cast the host runs at a time, whatever its kind: its identity, target, state and stage, the
// one-second ticker that counts each waiting phase, the AirPlay automation's reports, the screen lock that
// pauses an AirPlay cast, the receiver PIN typed for the user, the display kept awake while a cast runs, and
// every cast message the phone sees about the session. It never talks to the network: each message goes
// to onFrame, and the server delivers it to the phone that owns the cast. Keeping the display awake, and
// `releaseAssertion` letting it sleep again, means logind's idle inhibitor and org.freedesktop.ScreenSaver's
// Inhibit here (platform/keep_awake.h).
// Main queue only; timers, delayed steps, lock reports and automation hooks hold the session weakly.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "cast/airplay/cast_airplay.h"
#include "platform/keep_awake.h"
#include "platform/screen_lock_watch.h"

class CastSession {
 public:
  enum class Kind { airplay, browser, cast };
  enum class StateKind { starting, paused, idle, casting };
  struct State {
    StateKind kind = StateKind::idle;
    QString text;  // the stage of starting, the reason of paused
    bool operator==(const State&) const = default;
    static State starting(const QString& stage) { return {StateKind::starting, stage}; }
    static State paused(const QString& reason) { return {StateKind::paused, reason}; }
    static State casting() { return {StateKind::casting, {}}; }
  };
  struct Target {
    QString id, name, type;
    std::optional<QString> addr;
    std::optional<int> port;
  };

  // The desktop (its displays and accessibility tree) outlives the session.
  explicit CastSession(platform::Desktop& desktop);
  ~CastSession();
  CastSession(const CastSession&) = delete;
  CastSession& operator=(const CastSession&) = delete;

  // ---- what the start paths call; each is ignored unless the session is idle
  void start(const QString& rid, const Target& target, bool audio, const QString& quality);
  void startBrowser(const QString& rid, const QString& url, const QString& code, const QString& token, bool audio,
                    const QString& quality);
  void startDirect(const QString& rid, const Target& target, const QString& token, bool audio, const QString& quality);
  // The direct cast's media path is up.
  void directConnected();
  // The browser viewer count changed: set it, then updateBrowserPresence, then emitStatus.
  // Outside a browser cast there are no viewers: the count is dropped and reads 0.
  void setBrowserViewers(int n);
  int browserViewers() const;
  void updateBrowserPresence();
  void emitStatus();

  // ---- what the dispatcher and the menu call
  // Why a cast ends, as the stopped "cast.status" tells the phone: "user" for every ordinary end, "failed"
  // when the cast's sidecar died or failed.
  enum class StopReason { user, failed };
  // Ends the running cast; nothing when idle.
  void stop(StopReason reason = StopReason::user);
  // Types a receiver PIN when the cast with this sid waits for one; otherwise dropped. Only a PIN-shaped
  // code (1 to kMaxPinDigits ASCII digits) is typed, and only while the receiver's prompt is on screen.
  static constexpr int kMaxPinDigits = 8;
  static bool isPinShaped(const QString& code);
  void pin(const QString& code, const QString& sid);
  // The "cast.state" message of the running cast, or none when no cast is under way.
  std::optional<QJsonObject> stateSnapshot() const;

  // ---- the desktop's reports
  void screenLockChanged(bool locked);

  const State& state() const { return state_; }
  bool isIdle() const { return state_.kind == StateKind::idle; }
  Kind kind() const { return Kind(perKind_.index()); }
  // The running cast's session identifier; none when no cast runs.
  const std::optional<QString>& sid() const { return sid_; }
  const std::optional<Target>& target() const { return target_; }
  // The direct cast's token; none for another kind or when idle.
  std::optional<QString> castToken() const;
  CastAirPlay& airplay() { return airplay_; }

  std::function<void(const QJsonObject&)> onFrame;
  std::function<void(const std::optional<QString>&)> onTargetName;
  std::function<void(const QString&)> typeText;
  std::function<int()> browserFPS;
  // Run once at the end of a cast; set by the start path just before it starts the session.
  std::function<void()> onStopped;

 private:
  void setState(const State& s);
  void startTicker();
  void tick();
  void enterGuided();
  void mirrorChanged(bool on);
  void goLive();
  void finish(const QString& reason);
  void wakeDisplay();
  void releaseAssertion();
  void send(const QJsonObject& msg);
  void sendReady(const QString& rid);
  QJsonArray displayList() const;
  std::optional<QString> mainDisplayNumber() const;
  QString targetLabel() const;

  platform::KeepAwake& keepAwake();

  // What only one kind of cast keeps, made fresh when a cast of that kind starts and dropped when it ends
  // (the timers cancel as they go). The alternatives are in Kind's order: the index is the kind.
  // (Constructors, not member initialisers: the variant below needs them before CastSession is complete.)
  struct AirPlayState {
    AirPlayState() : triggerElapsed(0), guidedElapsed(0), lockedElapsed(0) {}
    int triggerElapsed, guidedElapsed, lockedElapsed;
    std::optional<State> stateBeforeLock;
    base::Timer pinTypeTimer, pinRetryTimer;
    std::unique_ptr<platform::ScreenLockWatch> lockWatch;
  };
  struct BrowserState {
    QString url, code, token;
    int viewers;
  };
  struct DirectState {
    QString token;
  };
  using PerKind = std::variant<AirPlayState, BrowserState, DirectState>;
  static_assert(std::is_same_v<std::variant_alternative_t<int(Kind::airplay), PerKind>, AirPlayState> &&
                std::is_same_v<std::variant_alternative_t<int(Kind::browser), PerKind>, BrowserState> &&
                std::is_same_v<std::variant_alternative_t<int(Kind::cast), PerKind>, DirectState>);
  // Only for a session of that kind.
  AirPlayState& airplayState() { return std::get<AirPlayState>(perKind_); }
  BrowserState* browserState() { return std::get_if<BrowserState>(&perKind_); }
  const BrowserState* browserState() const { return std::get_if<BrowserState>(&perKind_); }
  void newCast(PerKind perKind, const QString& rid);

  PerKind perKind_;
  platform::Desktop& desktop_;
  CastAirPlay airplay_;
  State state_;
  std::optional<QString> sid_;
  std::optional<Target> target_;
  std::optional<QString> rid_;
  bool audio_ = true;
  QString quality_ = QStringLiteral("auto");
  std::optional<QDateTime> startedAt_;
  base::Timer ticker_;
  bool weInitiatedStop_ = false;
  std::optional<QString> lastLoggedKey_;
  std::unique_ptr<platform::KeepAwake> keepAwake_;
  base::WeakAnchor<CastSession> anchor_{this};
};
