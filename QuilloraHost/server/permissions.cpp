#include "server/permissions.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "base/queue_check.h"
#include "base/this_app.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/phone_channel.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The probe answers at once; one that hangs (a display that never replies) counts as one that failed.
constexpr std::chrono::seconds kProbeLimit{30};

// Runs exe with its standard descriptors on /dev/null; the exit status, or -1 when it did not start, was
// killed or ran out of time.
int runQuietly(const QByteArray& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.toStdString()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = platform::process::run(exe.toStdString(), argv, kProbeLimit);
  return r.started && !r.timedOut ? r.exitCode : -1;
}

// One check's answer: the in-process flag follows it and the sticky grant only rises. True when the flag
// changed.
bool publishInput(HostState& state, bool trusted) {
  const bool before = state.accessibilityTrusted();
  state.setAccessibilityTrusted(trusted);
  if (trusted) state.setAccessibilityGranted(true);
  return trusted != before;
}

bool publishScreen(HostState& state, bool trusted) {
  const bool before = state.screenRecordingTrusted();
  state.setScreenRecordingTrusted(trusted);
  if (trusted) state.setScreenGranted(true);
  return trusted != before;
}

}  // namespace

HostPermissions::HostPermissions(PhoneChannel& phone, HostState& state, platform::Permissions& grants,
                                 QString probeExecutable)
    : phone_(phone),
      state_(state),
      grants_(grants),
      probeExecutable_(std::move(probeExecutable)),
      probeQueue_(std::make_unique<base::SerialQueue>("quillora.permprobe")),
      checkQueue_(std::make_unique<base::SerialQueue>("quillora.permcheck")) {
  grants_.onInputGrantChange([w = anchor_.handle()] {
    if (HostPermissions* s = w.get()) s->inputGrantChanged();
  });
}

HostPermissions::~HostPermissions() {
  anchor_.reset();
  probeQueue_.reset();  // joins a probe still running; its answer finds nobody
  endBackgroundChecks();
  checkQueue_.reset();  // runs the release above, then joins
}

void HostPermissions::after(double seconds, std::function<void()> task) {
  std::erase_if(delayed_, [](const base::Timer& t) { return !t.active(); });
  delayed_.push_back(base::mainQueue().after(base::seconds(seconds), std::move(task)));
}

void HostPermissions::sendPerms() {
  QUILLORA_ON_MAIN();
  phone_.send(QJsonObject{{"t", "perms"}, {"items", permsItems()}});
}

QJsonArray HostPermissions::permsItems() const {
  QUILLORA_ON_MAIN();
  return permsItems(state_, grants_);
}

void HostPermissions::applyInput(PhoneChannel& phone, HostState& state, platform::Permissions& grants, bool trusted) {
  if (publishInput(state, trusted)) phone.send(QJsonObject{{"t", "perms"}, {"items", permsItems(state, grants)}});
}

void HostPermissions::inputGrantChanged() {
  ++inputGrantChanges_;
  // Where one desktop session grants both (Wayland), the screen changes with input; the phone hears once.
  auto& p = grants_;
  const bool input = p.canPostEvents(), screen = p.canCaptureScreen();
  publishInput(state_, input);
  publishScreen(state_, screen);
  sendPerms();
}

void HostPermissions::phoneSessionOpened() {
  QUILLORA_ON_MAIN();
  grants_.inputWantedByPhone();
}

void HostPermissions::applyScreen(PhoneChannel& phone, HostState& state, platform::Permissions& grants, bool trusted) {
  if (publishScreen(state, trusted)) phone.send(QJsonObject{{"t", "perms"}, {"items", permsItems(state, grants)}});
}

void HostPermissions::refreshAccessibility() {
  QUILLORA_ON_MAIN();
  applyInput(phone_, state_, grants_, grants_.canPostEvents());
}

void HostPermissions::refreshScreenRecording() {
  QUILLORA_ON_MAIN();
  refreshScreenRecording(phone_, state_, grants_);
}

void HostPermissions::refreshScreenRecording(PhoneChannel& phone, HostState& state, platform::Permissions& grants) {
  QUILLORA_ON_MAIN();
  applyScreen(phone, state, grants, grants.canCaptureScreen());
}

void HostPermissions::refreshInBackground() {
  QUILLORA_ON_MAIN();
  if (checkInFlight_) return;
  checkInFlight_ = true;
  checkQueue_->async([this, w = anchor_.handle(), changes = inputGrantChanges_] {
    if (!checks_) checks_ = grants_.openChecks();
    const bool input = checks_->canPostEvents();
    const bool screen = checks_->canCaptureScreen();
    base::mainQueue().async([w, input, screen, changes] {
      HostPermissions* s = w.get();
      if (!s) return;
      s->checkInFlight_ = false;
      // The desktop's own answer came while this check ran: it is newer than what the check read (on Wayland
      // the one session grants the screen too).
      if (s->inputGrantChanges_ != changes) return;
      applyInput(s->phone_, s->state_, s->grants_, input);
      applyScreen(s->phone_, s->state_, s->grants_, screen);
    });
  });
}

void HostPermissions::endBackgroundChecks() {
  QUILLORA_ON_MAIN();
  // `this` is safe on the worker: the destructor joins it before any member goes.
  checkQueue_->async([this] { checks_.reset(); });
}

void HostPermissions::refreshSound() {
  QUILLORA_ON_MAIN();
  // Not one of the phone's "perms" items: the phone learns of it when it asks for sound.
  state_.setSoundGranted(grants_.canRecordSound());
}

void HostPermissions::requestAccessibility() {
  QUILLORA_ON_MAIN();
  auto& p = grants_;
  p.requestAccessibility();
  p.openSettingsPane(QStringLiteral("Privacy_Accessibility"));
  after(1.0, [this] { refreshAccessibility(); });
}

void HostPermissions::requestScreenRecording() {
  QUILLORA_ON_MAIN();
  auto& p = grants_;
  p.requestScreenCapture();
  p.openSettingsPane(QStringLiteral("Privacy_ScreenCapture"));
  after(1.0, [this] { refreshScreenRecording(); });
}

namespace {

// The pane and detail of each item, as each way of granting has them.
struct GrantTexts {
  const char *inputPane, *inputDetail, *screenPane, *screenDetail;
};

GrantTexts textsFor(platform::GrantWay way) {
  switch (way) {
    case platform::GrantWay::portalConsent:
      return {"Remote desktop consent",
              "Lets Quillora type and move the pointer on this computer (the desktop's \"Remote desktop\" "
              "consent, asked in its own dialog).",
              "Remote desktop consent",
              "Needed for the TV screen view: the screen the desktop shares with its \"Remote desktop\" consent. "
              "Computer audio comes from the sound server."};
    case platform::GrantWay::none:
      return {"Not offered by this desktop",
              "Off: this desktop's portal has no remote desktop, so nothing can type or move the pointer on this "
              "computer.",
              "Not offered by this desktop",
              "Off: this desktop's portal has no remote desktop, so the TV screen view has no picture. Computer "
              "audio comes from the sound server."};
    case platform::GrantWay::compositorGlobals:
      return {"Offered by the compositor",
              "Lets Quillora type and move the pointer on this computer: this desktop lets programs in your session "
              "type and read the screen without asking (the compositor's virtual keyboard and pointer). If it is "
              "off, the compositor hides its virtual keyboard or pointer from Quillora, as some do from sandboxed "
              "programs: run Quillora outside the sandbox, or allow those protocols in the compositor's settings.",
              "Offered by the compositor",
              "Needed for the TV screen view: this desktop lets programs in your session type and read the screen "
              "without asking (the compositor's screen copy). If it is off, the compositor hides its screen copy "
              "from Quillora: run Quillora outside the sandbox, or allow that protocol in the compositor's "
              "settings. Computer audio comes from the sound server."};
    case platform::GrantWay::xtest: break;
  }
  return {"XTest on the display", "Lets Quillora type and move the pointer on this computer (XTest on the X display).",
          "MIT-SHM screen grab",
          "Needed for the TV screen view: an MIT-SHM grab of the X screen. Computer audio comes from the sound "
          "server."};
}

}  // namespace

QJsonArray HostPermissions::permsItems(const HostState& state, platform::Permissions& grants) {
  QUILLORA_ON_MAIN();
  const GrantTexts t = textsFor(grants.grantWay());
  return QJsonArray{
      QJsonObject{{"id", "accessibility"},
                  {"name", "Input control"},
                  {"granted", state.accessibilityTrusted()},
                  {"required", true},
                  {"fixable", true},
                  {"pane", t.inputPane},
                  {"detail", t.inputDetail}},
      QJsonObject{{"id", "screen"},
                  {"name", "Screen capture"},
                  {"granted", state.screenRecordingTrusted()},
                  {"required", false},
                  {"fixable", true},
                  {"pane", t.screenPane},
                  {"detail", t.screenDetail}},
  };
}

void HostPermissions::fixPermission(const QString& id) {
  QUILLORA_ON_MAIN();
  if (id == QLatin1String("accessibility")) {
    requestAccessibility();
  } else if (id == QLatin1String("screen")) {
    requestScreenRecording();
  } else {
    return;
  }
  for (double delay : {2.0, 5.0}) {
    after(delay, [this] {
      refreshAccessibility();
      refreshScreenRecording();
      sendPerms();
    });
  }
}

void HostPermissions::refreshFreshGrants() {
  QUILLORA_ON_MAIN();
  if (probeInFlight_) return;
  if (lastProbeAt_ && base::mainQueue().now() - *lastProbeAt_ <= base::seconds(2.0)) return;
  const QString exe = probeExecutable_.isEmpty() ? base::ownExecutablePath() : probeExecutable_;
  if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) return;
  probeInFlight_ = true;
  probeQueue_->async([w = anchor_.handle(), path = QFile::encodeName(exe)] {
    const int status = runQuietly(path, {"--tcc-probe"});
    base::mainQueue().async([w, status] {
      HostPermissions* s = w.get();
      if (!s) return;
      s->probeInFlight_ = false;
      s->lastProbeAt_ = base::mainQueue().now();
      // A grant seen once stays seen: a later probe that misses it (a display that went away, a probe
      // that failed half way) must not take back what the wizard already showed as granted. Whether the
      // grant is in effect now is the Trusted flags' business.
      if (status < 0) return;
      if (status & 3) s->state_.setAccessibilityGranted(true);
      if (status & 4) s->state_.setScreenGranted(true);
    });
  });
}

void HostPermissions::resetPermissions() {
  QUILLORA_ON_MAIN();
  // The only grant a Linux desktop keeps for the host is the portal's remembered consent.
  if (grants_.forgetGrants())
    HostLog::write(QStringLiteral(
        "permissions reset: the desktop's remembered consent is forgotten — the next session asks again"));
  else HostLog::write(QStringLiteral("permissions reset: this desktop keeps no privacy grants — nothing to reset"));
  HostLog::write(QStringLiteral("permissions reset (%1) — relaunching").arg(QLatin1String(base::kAppId)));
  state_.setLastEvent(QStringLiteral("permissions reset — relaunching"));
  relaunch();
}

void HostPermissions::relaunch() {
  QUILLORA_ON_MAIN();
  const QString exe = base::ownExecutablePath();
  if (!exe.isEmpty()) {
    // The path travels as $0, never inside the script text. The new copy keeps this one's output.
    platform::process::spawnDetached("/bin/sh",
                                     {"/bin/sh", "-c", "sleep 1; exec \"$0\"", QFile::encodeName(exe).toStdString()},
                                     {platform::process::kDevNull, STDOUT_FILENO, STDERR_FILENO});
  }
  after(0.2, [] { QCoreApplication::quit(); });
}
