/*
 * Drives a wizard with one page per permission and a summary after the last. While it is started,
 * a repeating tick() has the server refresh the grants; changes of the host state come back
 * through republish(), and a page whose grant is live moves on after a delay. Page turns go
 * through setIndex(), which also runs the fade. Two facts are kept apart throughout: a grant can
 * be given yet not live, and then the way on is restartNow() instead of the next page. An index_
 * equal to the number of steps stands for the summary.
 */
#include "app/permission_wizard_model.h"

#include <QSettings>
#include <algorithm>

#include "app/grant_texts.h"
#include "app/host_deck.h"
#include "app/launch_steps.h"
#include "base/queue_check.h"
#include "server/host_state.h"

// Takes what follows the last "▸": "Remote desktop ▸ Share" gives "Share". A name without the sign
// comes back whole, trimmed.
QString PermissionStep::paneTitle() const {
  const int at = paneName.lastIndexOf(QChar(0x25B8));
  return (at < 0 ? paneName : paneName.mid(at + 1)).trimmed();
}

bool PermissionStep::isGranted(const HostState& s) const {
  return grant == Grant::input ? s.accessibilityGranted() : s.screenGranted();
}

// A step that is granted but not live is what the wizard treats as waiting for a restart; see
// restartPending() and relaunchNeeded().
bool PermissionStep::isLive(const HostState& s) const {
  return grant == Grant::input ? s.accessibilityTrusted() : s.screenRecordingTrusted();
}

// The callback for a grant is optional; with none set the request does nothing.
void PermissionStep::request(const WizardServer& server) const {
  const auto& call = grant == Grant::input ? server.requestAccessibility : server.requestScreenRecording;
  if (call) call();
}

namespace {

// What a page says of one grant on a desktop other than X11.
struct StepTexts {
  // The tables below fill these four by position, and as all are strings the compiler would not
  // notice a swap: a change of order here must be made in each table too.
  QString detail, paneName, restartLine, howTo;
};

// The steps come in by value, so the caller's list stays as it was. Only the four texts are
// replaced; id, title, required and grant carry over, so the skip and summary rules work alike on
// every desktop.
std::vector<PermissionStep> withTexts(std::vector<PermissionStep> steps, const StepTexts& input,
                                      const StepTexts& screen) {
  for (auto& step : steps) {
    const StepTexts& t = step.grant == PermissionStep::Grant::input ? input : screen;
    step.detail = t.detail;
    step.paneName = t.paneName;
    step.restartLine = t.restartLine;
    step.howTo = t.howTo;
  }
  return steps;
}

// On a Wayland session input and the screen are the desktop portal's one remote-desktop session: the
// desktop's own dialog grants both, and the pages name that dialog.
std::vector<PermissionStep> withWaylandPortal(std::vector<PermissionStep> steps) {
  // The first block of texts is for input and the second for the screen, as in the two tables
  // after this one.
  return withTexts(
      std::move(steps),
      {QStringLiteral(
           "Quillora Host sends the keys and pointer moves your phone sends through your desktop’s remote desktop "
           "portal. Your desktop asks you in its “Remote desktop” dialog when a phone first needs it; one that can "
           "remember "
           "your answer does not ask again at later starts. It never reads your screen, your typing, or what other "
           "apps are doing."),
       QStringLiteral("Remote desktop ▸ Allow remote interaction"), QStringLiteral("Allowed. Your phone can type now."),
       QStringLiteral(
           "In the “Remote desktop” dialog, turn on “Allow remote interaction” and press “Share”. No dialog? Your "
           "desktop offers no remote desktop portal (GNOME does).")},
      {QStringLiteral(
           "Quillora Host receives your screen through your desktop’s screen cast portal, only while you stream "
           "this computer’s screen or sound to your phone or a TV. Your desktop asks in the same “Remote desktop” "
           "dialog as input "
           "control, and remembers the answer where it can. Nothing is recorded or written to disk — "
           "the frames go straight to your phone over your Wi-Fi and are dropped."),
       QStringLiteral("Remote desktop ▸ Share"), QStringLiteral("Allowed. The screen comes through now."),
       QStringLiteral(
           "In the “Remote desktop” dialog, press “Share”. No dialog? Your desktop offers no remote desktop portal "
           "(GNOME does).")});
}

// A Wayland desktop whose portal has no remote desktop: neither grant can be had, and the pages say what can.
std::vector<PermissionStep> withNoRemoteDesktop(std::vector<PermissionStep> steps) {
  // One way out serves both grants, since it is the desktop itself that lacks them.
  const QString howTo = QStringLiteral(
      "Run Quillora Host on a desktop whose portal offers remote desktop (GNOME, KDE), on a wlroots compositor "
      "such as sway, or in an X session.");
  return withTexts(std::move(steps),
                   {QStringLiteral("This desktop’s portal has no remote desktop, so nothing your phone sends can type "
                                   "or move the pointer on this computer."),
                    QStringLiteral("Desktop portal ▸ Not offered by this desktop"),
                    QStringLiteral("Allowed. Your phone can type now."), howTo},
                   {QStringLiteral("This desktop’s portal has no remote desktop, so it shares no screen with Quillora "
                                   "Host and the screen view has no picture."),
                    QStringLiteral("Desktop portal ▸ Not offered by this desktop"),
                    QStringLiteral("Allowed. The screen comes through now."), howTo});
}

// On a wlroots compositor (sway and kin) input and the screen are the compositor's own protocols, which it
// offers every program of the session without asking; it tells no program where the pointer is.
std::vector<PermissionStep> withWlrootsCompositor(std::vector<PermissionStep> steps) {
  return withTexts(
      std::move(steps),
      {QStringLiteral(
           "This desktop lets programs in your session type and read the screen without asking: Quillora Host "
           "sends the keys and pointer moves your phone sends through the compositor’s virtual keyboard and "
           "pointer. The compositor tells no program where the pointer is, so the lens and the screen edges follow "
           "where your phone moved it; your own mouse moves are not seen. It never reads your typing, or what "
           "other apps are doing."),
       QStringLiteral("Compositor ▸ Virtual keyboard and pointer"), QStringLiteral("Allowed. Your phone can type now."),
       QStringLiteral(
           "Your compositor hides its virtual keyboard or pointer (zwp_virtual_keyboard_manager_v1, "
           "zwlr_virtual_pointer_manager_v1) from Quillora Host, as some do from sandboxed programs: run Quillora "
           "Host outside the sandbox, or allow those protocols in the compositor’s settings.")},
      {QStringLiteral(
           "This desktop lets programs in your session type and read the screen without asking: Quillora Host "
           "copies the screen through the compositor’s screen copy, only while you stream this computer’s screen "
           "or sound to your phone or a TV. Nothing is recorded or written to disk — the frames go straight to "
           "your phone over your Wi-Fi and are dropped."),
       QStringLiteral("Compositor ▸ Screen copy"), QStringLiteral("Allowed. The screen comes through now."),
       QStringLiteral(
           "Your compositor hides its screen copy (zwlr_screencopy_manager_v1) from Quillora Host, as some do from "
           "sandboxed programs: run Quillora Host outside the sandbox, or allow that protocol in the compositor’s "
           "settings.")});
}

}  // namespace

// This desktop keeps no grant database: input is XTest on the X display and the screen is a grab of the
// root window, so the pages name those and say what the user can do when either is missing.
const std::vector<PermissionStep>& PermissionStep::all(platform::GrantWay way) {
  // The order here is the order of the pages. Input is required and the screen is not, which
  // decides what can be skipped and when readyToUse() holds.
  static const std::vector<PermissionStep> steps{
      {QStringLiteral("accessibility"), QStringLiteral("Input control"),
       QStringLiteral("Lets your phone type and move the pointer on this computer. Without it, nothing your phone "
                      "sends can reach the screen."),
       QStringLiteral("Quillora Host replays input through the XTest extension of your X display. It uses it only to "
                      "replay the keys and pointer moves your phone sends. It never reads your screen, your typing, "
                      "or what other apps are doing."),
       QStringLiteral("X display ▸ XTest input"), true, QStringLiteral("Allowed. One restart and your phone can type."),
       QStringLiteral("Start Quillora Host inside your X desktop session (DISPLAY set), on an X server with the XTest "
                      "extension."),
       PermissionStep::Grant::input},
      {QStringLiteral("screen"), QStringLiteral("Screen capture"),
       QStringLiteral("Only for seeing this computer’s screen on your phone, and hearing its sound. Skip it if you "
                      "just want a keyboard and trackpad."),
       QStringLiteral("Quillora Host grabs the X screen (MIT-SHM) only while you stream this computer’s screen or "
                      "sound to your phone or a TV. Nothing is recorded or written to disk — the frames go straight "
                      "to your phone over your Wi-Fi and are dropped."),
       QStringLiteral("X display ▸ Screen capture"), false,
       QStringLiteral("Allowed. One restart and the screen will come through."),
       QStringLiteral("Run Quillora Host on an X server with the MIT-SHM extension that lets your session read the "
                      "screen."),
       PermissionStep::Grant::screen},
  };
  // The three variants are copied from steps, so they must be initialised after it. As function
  // statics all four lists are built once, on the first call, and the returned references stay
  // valid from then on.
  static const std::vector<PermissionStep> wayland = withWaylandPortal(steps);
  static const std::vector<PermissionStep> wlroots = withWlrootsCompositor(steps);
  static const std::vector<PermissionStep> none = withNoRemoteDesktop(steps);
  switch (way) {
    case platform::GrantWay::portalConsent: return wayland;
    case platform::GrantWay::compositorGlobals: return wlroots;
    case platform::GrantWay::none: return none;
    // The X11 list is also the fallback for a value that no case names.
    case platform::GrantWay::xtest: break;
  }
  return steps;
}

// Members are initialised in the order of their declaration, so server_ has to be declared ahead
// of steps_ and note_, which call server_.way(). The server must come with a way and a state: both
// are used here without a check, unlike the optional callbacks.
PermissionWizardModel::PermissionWizardModel(WizardServer server, std::optional<int> startAt, QObject* parent)
    : QObject(parent),
      server_(std::move(server)),
      steps_(PermissionStep::all(server_.way())),
      note_(GrantTexts::note(server_.way())) {
  if (startAt) {
    // A negative start becomes the first page. A start past the last step is kept as it is, and
    // current() then answers with the last step.
    index_ = std::max(0, *startAt);
  } else {
    // The summary is the default, and the first step not granted replaces it: with input granted
    // and the screen not, the index is 1; with both granted it stays 2. Only the grant counts
    // here, so a step that merely waits for a restart does not hold the wizard on its page.
    index_ = int(steps_.size());
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (!granted(steps_[i])) {
        index_ = int(i);
        break;
      }
    }
  }
  HostState* s = server_.state;
  for (auto signal : {&HostState::accessibilityGrantedChanged, &HostState::accessibilityTrustedChanged,
                      &HostState::screenGrantedChanged, &HostState::screenRecordingTrustedChanged}) {
    connect(s, signal, this, &PermissionWizardModel::republish);
  }
  // Sets the picture's first state directly, because republish() runs only on a later change.
  illustration_.setGranted(granted(current()));
}

// Calling this on a running wizard changes nothing, so a window that is brought forward again does
// not get a second watch. The direct tick() refreshes the grants at once instead of one kWatch
// interval later.
void PermissionWizardModel::start() {
  QUILLORA_ON_MAIN();
  if (watch_.active()) return;
  illustration_.start();
  tick();
  watch_ = base::mainQueue().repeating(base::seconds(kWatch), [this] { tick(); });
}

void PermissionWizardModel::stop() {
  QUILLORA_ON_MAIN();
  // Asked before the cancel below, which would make the watch look inactive. Thus endWatch answers
  // a start() that really ran, and a second stop() does not call it again.
  if (watch_.active() && server_.endWatch) server_.endWatch();
  watch_.cancel();
  // A delayed advance left pending could otherwise turn the page, or ask for a restart, after the
  // window has gone.
  for (base::Timer& t : advances_) t.cancel();
  advances_.clear();
  pageTick_.cancel();
  illustration_.stop();
}

// pageFrame goes out along with changed because a grant also recolours a dot, and that can happen
// while no fade is running. The picture is set first, so listeners find it up to date.
void PermissionWizardModel::republish() {
  illustration_.setGranted(granted(current()));
  emit changed();
  emit pageFrame();
}

const PermissionStep& PermissionWizardModel::current() const {
  QUILLORA_ON_MAIN();
  // On the summary this gives the last step: index 2 of 2 steps is held at 1. Callers for which
  // that would be wrong ask onSummary() first. The list must not be empty, or the unsigned size()
  // - 1 would wrap around.
  return steps_[std::min<size_t>(size_t(index_), steps_.size() - 1)];
}

bool PermissionWizardModel::readyToUse() const {
  QUILLORA_ON_MAIN();
  // Optional steps do not count, so a skipped screen grant still leaves the wizard ready.
  return std::all_of(steps_.begin(), steps_.end(), [this](const auto& s) { return !s.required || granted(s); });
}

bool PermissionWizardModel::restartPending() const {
  QUILLORA_ON_MAIN();
  // Looks at every step, unlike relaunchNeeded(), which asks about the current page only.
  return std::any_of(steps_.begin(), steps_.end(), [this](const auto& s) { return granted(s) && !live(s); });
}

bool PermissionWizardModel::relaunchNeeded() const {
  QUILLORA_ON_MAIN();
  return granted(current()) && !live(current());
}

void PermissionWizardModel::tick() {
  if (server_.refreshAccessibility) server_.refreshAccessibility();
  if (server_.refreshScreenRecording) server_.refreshScreenRecording();
  // Worked out after the two refreshes, so it rests on the state they leave behind. The extra
  // check for fresh grants is asked for only while some step is not yet both granted and live.
  const bool allLive =
      std::all_of(steps_.begin(), steps_.end(), [this](const auto& s) { return granted(s) && live(s); });
  if (!allLive && server_.refreshFreshGrants) server_.refreshFreshGrants();
  if (onSummary()) return;
  if (granted(current()) && live(current())) {
    // Each tick on a finished page adds one more delayed advance, so those that have run are
    // dropped here to keep the list short. One left over from the page before does nothing on a
    // page whose grant is missing.
    std::erase_if(advances_, [](const base::Timer& t) { return !t.active(); });
    // Never cancelled: each pending advance re-checks the page it finds when it runs.
    advances_.push_back(base::mainQueue().after(base::seconds(kAdvanceDelay), [this] {
      if (!onSummary() && granted(current()) && live(current())) advance();
    }));
  }
}

void PermissionWizardModel::advance() {
  // A grant that is not live yet needs a new process, so the restart takes the place of the page
  // turn. A skipped step is not granted and therefore passes on to the next page.
  if (relaunchNeeded()) {
    restartNow();
    return;
  }
  setIndex(index_ + 1, true);
}

void PermissionWizardModel::setIndex(int index, bool animated) {
  if (animated) {
    // The old colours are taken before index_ changes, since dotColor() reads it; later, the fade
    // would start from its own end.
    dotsBefore_ = settledDots();
    const base::Instant now = base::mainQueue().now();
    page_.set(0);
    page_.animate(1, now, EasedValue::Curve::easeInOut, kPageChange);
    // A page turn during a running fade restarts page_ but keeps the timer, so frames are not
    // announced twice.
    if (!pageTick_.active()) {
      pageTick_ = base::mainQueue().repeating(std::chrono::milliseconds(16), [this] {
        // The frame is announced even after the cancel, so the last one drawn shows the finished
        // fade.
        if (!page_.moving(base::mainQueue().now())) pageTick_.cancel();
        emit pageFrame();
      });
    }
  } else {
    page_.set(1);
  }
  // The index is in place before republish(), which reads current() for the picture and whose
  // listeners read the new page.
  index_ = index;
  republish();
}

void PermissionWizardModel::primary() {
  QUILLORA_ON_MAIN();
  // The order of the cases matters: on the summary current() is still the last step, and without
  // this line the button would act on that step. A granted page moves on, and only a missing grant
  // is asked for.
  if (onSummary()) return summaryPrimary();
  if (granted(current())) return advance();
  asked_.insert(current().id);
  current().request(server_);
  emit changed();
}

void PermissionWizardModel::skip() {
  QUILLORA_ON_MAIN();
  // Required and already granted steps cannot be skipped, even when the call comes while no skip
  // button is shown.
  if (onSummary() || !showSkip()) return;
  // Marked before the page turns, so the fade's starting colours already show this dot as skipped.
  skipped_.insert(current().id);
  advance();
}

void PermissionWizardModel::setUp(const QString& id) {
  QUILLORA_ON_MAIN();
  // The mark goes first, or the dot of the reopened page would keep the skipped colour instead of
  // the accent. An id that matches no step opens the first page.
  skipped_.remove(id);
  int at = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].id == id) {
      at = int(i);
      break;
    }
  }
  setIndex(at, false);
}

void PermissionWizardModel::restartNow() {
  QUILLORA_ON_MAIN();
  {
    QSettings settings;
    settings.setValue(FirstAppearance::kResumeWizard, true);
    // The flag is written out before the relaunch is asked for, because this process may end there
    // and a value still held in memory would be lost.
    settings.sync();
  }
  if (server_.relaunch) server_.relaunch();
}

void PermissionWizardModel::summaryPrimary() {
  QUILLORA_ON_MAIN();
  if (restartPending()) {
    restartNow();
  } else {
    close();
  }
}

QColor PermissionWizardModel::dotColor(int offset) const {
  QUILLORA_ON_MAIN();
  const PermissionStep& step = steps_[size_t(offset)];
  // Granted beats skipped, and skipped beats current. On the summary no offset equals index_, so
  // the steps neither granted nor skipped get the hairline colour. The offset is not clamped and
  // must name a real step.
  if (granted(step)) return QColor(HostDeck::statusGreen);
  if (skipped_.contains(step.id)) {
    QColor c(HostDeck::sublegend);
    c.setAlphaF(0.5f);
    return c;
  }
  return QColor(offset == index_ ? HostDeck::accent : HostDeck::hairline);
}

std::vector<QColor> PermissionWizardModel::settledDots() const {
  std::vector<QColor> out;
  for (size_t i = 0; i < steps_.size(); ++i) out.push_back(dotColor(int(i)));
  return out;
}

double PermissionWizardModel::pageOpacity() const {
  QUILLORA_ON_MAIN();
  return page_.at(base::mainQueue().now());
}

QVariantList PermissionWizardModel::dotColors() const {
  QUILLORA_ON_MAIN();
  const double t = pageOpacity();
  QVariantList out;
  const std::vector<QColor> to = settledDots();
  for (size_t i = 0; i < to.size(); ++i) {
    // Once the fade is over, or before any page turn has stored old colours, the settled colour is
    // used as it is.
    if (t >= 1 || i >= dotsBefore_.size()) {
      out.push_back(to[i]);
      continue;
    }
    const QColor& from = dotsBefore_[i];
    // Alpha is blended like the colour channels: from 1 to 0.5 at t = 0.25 gives 0.875, so a
    // half-transparent skipped dot fades without a jump.
    auto mix = [t](float a, float b) { return a + (b - a) * float(t); };
    out.push_back(QColor::fromRgbF(mix(from.redF(), to[i].redF()), mix(from.greenF(), to[i].greenF()),
                                   mix(from.blueF(), to[i].blueF()), mix(from.alphaF(), to[i].alphaF())));
  }
  return out;
}

QString PermissionWizardModel::summaryLine(const PermissionStep& step) const {
  QUILLORA_ON_MAIN();
  if (granted(step) && live(step)) return QStringLiteral("Allowed.");
  if (granted(step)) return QStringLiteral("Allowed — takes effect after the restart.");
  // Comes before the skipped case, which thus speaks of optional steps only.
  if (step.required) return QStringLiteral("Not allowed yet — your phone cannot type until it is.");
  if (skipped_.contains(step.id)) return QStringLiteral("Skipped. Screen and sound stay off until you allow it.");
  return QStringLiteral("Not allowed — screen and sound stay off until you do.");
}

QString PermissionWizardModel::title() const {
  QUILLORA_ON_MAIN();
  if (!onSummary()) return QStringLiteral("Set up Quillora Host");
  // Both conditions are needed: a required grant that is given but not live still reads "Almost
  // there".
  return readyToUse() && !restartPending() ? QStringLiteral("You’re set up") : QStringLiteral("Almost there");
}

QString PermissionWizardModel::subtitle() const {
  QUILLORA_ON_MAIN();
  if (!onSummary()) {
    // The index counts from zero and the text from one: index 0 of 2 reads "Step 1 of 2 — Input
    // control".
    return QStringLiteral("Step %1 of %2 — %3").arg(index_ + 1).arg(steps_.size()).arg(current().title);
  }
  // The missing grant is named before a pending restart, since a restart alone would not let the
  // phone type.
  if (!readyToUse()) {
    return QStringLiteral("One permission is still missing — your phone can connect, but it cannot type yet.");
  }
  return restartPending() ? QStringLiteral("Everything is allowed — one restart makes it live.")
                          : QStringLiteral("Your phone can talk to this computer.");
}

QString PermissionWizardModel::primaryText() const {
  QUILLORA_ON_MAIN();
  if (!granted(current())) return QStringLiteral("Show what to do");
  if (!live(current())) return QStringLiteral("Restart and finish");
  // With two steps, index 0 gives "Next" and index 1 gives "Finish", as only the summary follows.
  return index_ == int(steps_.size()) - 1 ? QStringLiteral("Finish") : QStringLiteral("Next");
}

bool PermissionWizardModel::showSkip() const {
  QUILLORA_ON_MAIN();
  return !granted(current()) && !current().required;
}

QString PermissionWizardModel::statusText() const {
  QUILLORA_ON_MAIN();
  if (!granted(current())) return QStringLiteral("Checking that it works — this turns green on its own.");
  return live(current()) ? QStringLiteral("Allowed — nothing else to do here.") : current().restartLine;
}

QString PermissionWizardModel::menuTip() const {
  // With no trayShown callback the tray counts as shown.
  return GrantTexts::menuTip(!server_.trayShown || server_.trayShown());
}

QVariantList PermissionWizardModel::summaryRows() const {
  QUILLORA_ON_MAIN();
  QVariantList out;
  for (const auto& s : steps_) {
    // The id is the value setUp() looks a step up by, so a row can lead back to its page; the
    // "setUp" entry is true just where the grant is missing.
    out.push_back(QVariantMap{{QStringLiteral("id"), s.id},
                              {QStringLiteral("title"), s.title},
                              {QStringLiteral("line"), summaryLine(s)},
                              {QStringLiteral("granted"), granted(s)},
                              {QStringLiteral("setUp"), !granted(s)}});
  }
  return out;
}
