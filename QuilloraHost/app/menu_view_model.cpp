/*
 * Turns the host state, the paired phones and the login item into the texts, symbols and tints of
 * the menu, and carries out its buttons. The static functions choose the wording from plain values
 * alone; the property getters feed them the current state on every read, so no line is cached. A
 * single changed() signal stands for all properties, and the state's and the phone list's own
 * signals are forwarded to it. Actions go out through hooks, or through the identity store
 * followed by a reload of the phone list.
 */
#include "app/menu_view_model.h"

#include "app/grant_texts.h"
#include "app/host_build.h"
#include "protocol/host_log.h"
#include "server/host_state.h"

namespace {
const QString kGreen = QStringLiteral("statusGreen");
const QString kAmber = QStringLiteral("statusAmber");
const QString kDim = QStringLiteral("sublegend");
// A symbol name, unlike the three tint names above.
const QString kWarning = QStringLiteral("exclamationmark.triangle.fill");
}  // namespace

QVariantMap MenuViewModel::Line::toMap() const {
  return {{QStringLiteral("text"), text}, {QStringLiteral("symbol"), symbol}, {QStringLiteral("tint"), tint}};
}

// A port is looked at only once the host is listening, so a leftover port number cannot hide
// "Starting…".
MenuViewModel::Line MenuViewModel::listening(bool listening, const std::optional<quint16>& port) {
  if (!listening) return {QStringLiteral("Starting…"), QStringLiteral("hourglass"), kDim};
  if (!port) return {QStringLiteral("Listening for iPhone…"), QStringLiteral("wifi"), kGreen};
  return {QStringLiteral("Listening on port %1").arg(*port), QStringLiteral("wifi"), kGreen};
}

MenuViewModel::Line MenuViewModel::busyPort(const std::optional<quint16>& port) {
  // With no port yet, or with 50808 itself, the text stays empty and the line is left out. A
  // listener on 50809 gives "Port 50808 was busy — dial 50809 by IP".
  if (!port || *port == kPreferredPort) return {};
  return {QStringLiteral("Port %1 was busy — dial %2 by IP").arg(kPreferredPort).arg(*port), kWarning, kAmber};
}

MenuViewModel::Line MenuViewModel::legacyPhone(const std::optional<QString>& name) {
  if (!name) return {};
  return {*name + QStringLiteral(" is too old to pair — update Quillora on it"), kWarning, kAmber};
}

MenuViewModel::Line MenuViewModel::phone(const std::optional<QString>& clientName) {
  if (clientName) return {QStringLiteral("Connected: ") + *clientName, QStringLiteral("iphone"), kGreen};
  return {QStringLiteral("No device connected"), QStringLiteral("iphone.slash"), kDim};
}

MenuViewModel::Line MenuViewModel::accessibility(bool trusted, platform::GrantWay way) {
  // A grant already held wins over the way it is given. Without one, the portal and "none" have
  // their own wording, and any other way falls through to the general text at the end.
  if (trusted) return {QStringLiteral("Input control granted"), QStringLiteral("checkmark.seal.fill"), kGreen};
  if (way == platform::GrantWay::portalConsent)
    return {QStringLiteral("Input control: allow in “Remote desktop”"), kWarning, kAmber};
  if (way == platform::GrantWay::none)
    return {QStringLiteral("Input control: not offered by this desktop"), kWarning, kAmber};
  return {QStringLiteral("Input control needed to type and click"), kWarning, kAmber};
}

MenuViewModel::Line MenuViewModel::screenRecording(bool trusted) {
  if (trusted)
    return {QStringLiteral("Screen capture granted (screen + sound)"), QStringLiteral("checkmark.seal.fill"), kGreen};
  return {QStringLiteral("Screen capture off — no screen or sound"), QStringLiteral("rectangle.dashed.badge.record"),
          kDim};
}

QString MenuViewModel::permissionsLabel(bool accessibility, bool screen) {
  return accessibility && screen ? QStringLiteral("Check permissions…") : QStringLiteral("Set up permissions…");
}

MenuViewModel::Line MenuViewModel::walkAway(bool armed, const std::optional<ProximityPhase>& phase) {
  if (!armed) return {QStringLiteral("Walk-away lock: off"), QStringLiteral("lock.open"), kDim};
  // An armed lock without a phase yet is treated as searching, which leaves the switch for the
  // plain "armed" line below.
  switch (phase.value_or(ProximityPhase::searching)) {
    case ProximityPhase::inRange:
      return {QStringLiteral("Walk-away lock: armed (in range)"), QStringLiteral("lock"), kDim};
    case ProximityPhase::leaving: return {QStringLiteral("Walk-away lock: leaving"), QStringLiteral("lock"), kDim};
    case ProximityPhase::locked: return {QStringLiteral("Walk-away lock: locked"), QStringLiteral("lock.fill"), kDim};
    case ProximityPhase::searching: break;
  }
  return {QStringLiteral("Walk-away lock: armed"), QStringLiteral("lock"), kDim};
}

QString MenuViewModel::castLabel(const std::optional<QString>& target) {
  // The empty string is what tells the QML that nothing is cast.
  return target ? QStringLiteral("Casting to ") + *target + QStringLiteral(" — Stop") : QString();
}

QString MenuViewModel::phoneSymbol(const QString& platform) {
  return platform == QLatin1String("ios") ? QStringLiteral("iphone") : QStringLiteral("candybarphone");
}

MenuViewModel::MenuViewModel(HostState& state, Identity& identity, PairedDevices& paired, Hooks hooks, QObject* parent)
    : QObject(parent), state_(state), identity_(identity), paired_(paired), hooks_(std::move(hooks)) {
  // Read before the first binding asks, so the toggle starts from the real entry and not from the
  // default false.
  if (hooks_.readStartsAtLogin) startsAtLogin_ = hooks_.readStartsAtLogin();
  // Every published change redraws the whole column: it is a handful of lines.
  for (auto signal :
       {&HostState::listeningChanged, &HostState::listenPortChanged, &HostState::clientNameChanged,
        &HostState::accessibilityTrustedChanged, &HostState::screenRecordingTrustedChanged,
        &HostState::lastEventChanged, &HostState::proximityArmedChanged, &HostState::proximityPhaseChanged,
        &HostState::castTargetNameChanged, &HostState::legacyPhoneNameChanged}) {
    connect(&state_, signal, this, &MenuViewModel::changed);
  }
  connect(&paired_, &PairedDevices::listChanged, this, &MenuViewModel::changed);
}

QVariantMap MenuViewModel::listeningLine() const { return listening(state_.listening(), state_.listenPort()).toMap(); }
QVariantMap MenuViewModel::busyPortLine() const { return busyPort(state_.listenPort()).toMap(); }
QVariantMap MenuViewModel::legacyPhoneLine() const { return legacyPhone(state_.legacyPhoneName()).toMap(); }
QVariantMap MenuViewModel::phoneLine() const { return phone(state_.clientName()).toMap(); }
QVariantMap MenuViewModel::accessibilityLine() const {
  // way() asks its hook at each read, so a changed answer shows at the next redraw.
  return accessibility(state_.accessibilityTrusted(), way()).toMap();
}
QVariantMap MenuViewModel::screenLine() const { return screenRecording(state_.screenRecordingTrusted()).toMap(); }
QString MenuViewModel::permissionsLabel() const {
  return permissionsLabel(state_.accessibilityTrusted(), state_.screenRecordingTrusted());
}
QString MenuViewModel::resetHint() const { return GrantTexts::resetHint(way()); }

bool MenuViewModel::permissionsPrimary() const {
  // Same condition as the "Set up permissions…" label: true while either grant is missing, so the
  // two change together.
  return !(state_.accessibilityTrusted() && state_.screenRecordingTrusted());
}

QVariantList MenuViewModel::phones() const {
  QVariantList rows;
  // Rows follow the order of the paired list, and `dev` is the key that remove() expects back.
  for (const Identity::Device& d : paired_.list()) {
    rows.append(QVariantMap{{QStringLiteral("dev"), d.dev},
                            {QStringLiteral("name"), d.name},
                            {QStringLiteral("symbol"), phoneSymbol(d.platform)}});
  }
  return rows;
}

QVariantMap MenuViewModel::walkAwayLine() const {
  return walkAway(state_.proximityArmed(), state_.proximityPhase()).toMap();
}
QString MenuViewModel::castLabel() const { return castLabel(state_.castTargetName()); }
QString MenuViewModel::lastLine() const { return QStringLiteral("Last: ") + state_.lastEvent(); }

void MenuViewModel::appeared() {
  if (hooks_.readStartsAtLogin) {
    const bool now = hooks_.readStartsAtLogin();
    // The entry can be changed outside the menu, for example by a session manager, so it is read
    // again on each appearance; the signal goes out only when the value differs.
    if (now != startsAtLogin_) {
      startsAtLogin_ = now;
      emit changed();
    }
  }
  reloadPhones();
  if (hooks_.reviewStaleCopies) hooks_.reviewStaleCopies();
}

// The identity store holds the pairings and paired_ is the list on show, so it is refilled from
// the store after each change to it.
void MenuViewModel::reloadPhones() { paired_.setList(identity_.devices()); }

void MenuViewModel::remove(const QString& dev) {
  // Forget first, then reload: the other way round, the removed phone would still be in the list
  // just read.
  identity_.forget(dev);
  reloadPhones();
}

void MenuViewModel::removeAll() {
  identity_.forgetAll();
  reloadPhones();
}

void MenuViewModel::setStartsAtLogin(bool on) {
  if (!hooks_.setStartsAtLogin) {
    HostLog::write(QStringLiteral("menu: no hook supplied for start at login"));
  } else if (hooks_.setStartsAtLogin(on)) {
    startsAtLogin_ = on;
  }
  // Also after a failure: the toggle already flipped on screen and must spring back.
  emit changed();
}

QString MenuViewModel::unopenedPage(const QString& url) {
  return QStringLiteral("Nothing here opens web pages (xdg-open is not installed): visit %1 in a browser.").arg(url);
}

void MenuViewModel::checkForUpdates() {
  const QString url = HostUpdate::downloadPage;
  // Three outcomes: a missing hook is only logged, a page that opened changes nothing here, and
  // one that did not is logged and also put in the note under the button.
  if (!hooks_.openUrl) {
    HostLog::write(QStringLiteral("menu: no hook supplied for the download page"));
  } else if (!hooks_.openUrl(url)) {
    HostLog::write(QStringLiteral("updates: could not open the download page %1: xdg-open is not installed").arg(url));
    updatesNote_ = unopenedPage(url);
    emit changed();
  }
}

// Common path of the plain menu actions. `what` completes the log sentence and is read as Latin-1,
// so it should be a simple literal such as "pairing".
void MenuViewModel::call(const std::function<void()>& hook, const char* what) {
  if (hook) {
    hook();
    return;
  }
  HostLog::write(QStringLiteral("menu: no hook supplied for %1").arg(QLatin1String(what)));
}
