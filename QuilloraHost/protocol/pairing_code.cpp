/*
 * Keeps the pairing code a phone must know, in two places: members with change signals on the
 * object, and a mutex-guarded Box that a handshake can read. The two ways in run in opposite
 * directions: show() publishes a code and then copies it to the box, while mintForHandshake()
 * fills the box first and adoptMinted() later publishes what it finds there. From then on the
 * object counts failures, and every end of a published code, by timer, success or failures, goes
 * through burn(), which empties both places. The setters emit only after the member has its new
 * value, so a slot reads the new state.
 */
#include "protocol/pairing_code.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cmath>

#include "protocol/host_log.h"
#include "protocol/log_summary.h"
#include "protocol/ql1.h"

namespace {

std::optional<QString> newCode() {
  auto code = QL1::generateCode();
  if (!code) {
    HostLog::write(QStringLiteral("QL1: could not make a pairing code (the secure random source failed)"));
    return std::nullopt;
  }
  return *code;
}

// Expiry is measured on the main queue's clock, the same one live() and secondsRemaining() compare
// with; the two sides must not use different clocks.
base::Instant expiryFromNow() { return base::mainQueue().now() + base::seconds(PairingCode::kLifetimeSeconds); }

}  // namespace

// ---- Box

std::optional<QString> PairingCode::Box::live() const {
  // The expiry is tested on each read, so a code stops counting at its deadline even when nobody
  // has cleared the box.
  std::lock_guard lk(lock_);
  if (code_ && expiresAt_ && base::mainQueue().now() < *expiresAt_) return code_;
  return std::nullopt;
}

void PairingCode::Box::set(std::optional<QString> code, std::optional<base::Instant> expiresAt) {
  std::lock_guard lk(lock_);
  code_ = std::move(code);
  expiresAt_ = expiresAt;
}

// ---- PairingCode

PairingCode& PairingCode::shared() {
  static PairingCode* instance = new PairingCode();  // lives until exit
  return *instance;
}

PairingCode::Box& PairingCode::box() {
  static Box b;
  return b;
}

PairingCode::PairingCode(Box& box, QObject* parent) : QObject(parent), box_(box) {}

// Static, and it touches only the box: no member changes and no signal is emitted here. The code
// reaches the observable side through adoptMinted().
std::optional<QString> PairingCode::mintForHandshake() {
  auto code = newCode();
  if (!code) return std::nullopt;
  box().set(*code, expiryFromNow());
  LogSummary::strangers().write(QStringLiteral("QL1: pairing code shown (minted on pair.begin), valid for 10 minutes"));
  writeTestCode(*code);
  return code;
}

void PairingCode::writeTestCode(const QString& code) {
  const QByteArray path = qgetenv("QUILLORA_QL1_TEST_CODE_FILE");
  if (path.isEmpty()) return;
  LogSummary::strangers().write(QStringLiteral("QL1: TEST HOOK ACTIVE — writing the pairing code to ") +
                                QString::fromLocal8Bit(path));
  ::unlink(path.constData());
  // Exclusive and without following links: whatever stood at the path (a link included) is gone, so the
  // code lands only in a new file of ours.
  int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    HostLog::write(QStringLiteral("QL1: could not write the test code file"));
    return;
  }
  const QByteArray bytes = code.toUtf8();
  [[maybe_unused]] ssize_t n = ::write(fd, bytes.constData(), size_t(bytes.size()));
  ::close(fd);
}

// Starting a code also wipes what the previous round left: failures, the last paired name and any
// status text. Each setter emits on its own, so a slot on codeChanged still sees the old expiry.
void PairingCode::publish(const QString& code) {
  setCode(code);
  setExpiry(expiryFromNow());
  setAttempts(0);
  setLastPaired(std::nullopt);
  setStatus(QString());
  timer_ = base::mainQueue().after(base::seconds(kLifetimeSeconds), [this] { burn(QStringLiteral("expired")); });
}

void PairingCode::show() {
  auto code = newCode();
  if (!code) return;
  publish(*code);
  // The box gets the very instant that publish() stored, so the shown code and the handshake's
  // copy run out together.
  box_.set(code_, expiresAt_);
  HostLog::write(QStringLiteral("QL1: pairing code shown, valid for 10 minutes"));
  writeTestCode(*code);
}

void PairingCode::adoptMinted() {
  const auto live = box_.live();
  // A code that is already published is left alone; publishing it again would reset its failure
  // count and extend its time.
  if (!live || code_ == live) return;
  // The published expiry counts from now, so the window may show a little time after the box expired.
  publish(*live);
}

void PairingCode::noteFailure() {
  // Failures one and two leave the code usable. The third logs 3/3 and then burns the code, which
  // sets the count back to 0, so the log line has to come first.
  setAttempts(attempts_ + 1);
  LogSummary::strangers().write(QStringLiteral("QL1: pairing attempt failed (%1/%2)").arg(attempts_).arg(kMaxAttempts));
  if (attempts_ >= kMaxAttempts) burn(QStringLiteral("too many failed attempts"));
}

void PairingCode::noteSuccess(const QString& deviceName) {
  setLastPaired(deviceName);
  setStatus(QString());
  burn(QStringLiteral("paired with ") + deviceName);
}

void PairingCode::noteSaveFailure(const QString& why) {
  setStatus(QStringLiteral("The pairing could not be saved: ") + why);
  // Must follow setStatus(), which resets this flag on each call.
  statusIsSaveFailure_ = true;
}

void PairingCode::clearSaveFailure() {
  if (statusIsSaveFailure_) setStatus(QString());
}

void PairingCode::burn(const QString& reason) {
  // Without a published code there is nothing to retire, so a repeated call neither emits nor
  // logs.
  if (!code_) return;
  setCode(std::nullopt);
  setExpiry(std::nullopt);
  box_.set(std::nullopt, std::nullopt);
  setAttempts(0);
  timer_.cancel();
  // A stranger can have codes minted and retired over and over; the owner's own ends of a code are always
  // written.
  static const QStringList byStrangers = {QStringLiteral("too many failed attempts"),
                                          QStringLiteral("cancelled on the phone"),
                                          QStringLiteral("phone disconnected mid-pairing")};
  const QString line = QStringLiteral("QL1: pairing code retired — ") + reason;
  if (byStrangers.contains(reason)) LogSummary::strangers().write(line);
  else HostLog::write(line);
}

int PairingCode::secondsRemaining() const {
  if (!expiresAt_) return 0;
  const double left = base::toSeconds(*expiresAt_ - base::mainQueue().now());
  // Part seconds are cut off: 59.9 s left gives 59, and a deadline already passed gives 0, not a
  // negative number.
  return left > 0 ? int(std::trunc(left)) : 0;
}

QDateTime PairingCode::expiresAtTime() const { return expiresAt_ ? expiresAtWall_ : QDateTime(); }

// ---- setters with change signals

void PairingCode::setCode(std::optional<QString> c) {
  if (c == code_) return;
  code_ = std::move(c);
  emit codeChanged();
}

void PairingCode::setExpiry(std::optional<base::Instant> t) {
  expiresAt_ = t;
  // The queue's instant has no calendar date, so the time left is added to the current UTC time.
  expiresAtWall_ = t ? QDateTime::currentDateTimeUtc().addMSecs(
                           std::chrono::duration_cast<std::chrono::milliseconds>(*t - base::mainQueue().now()).count())
                     : QDateTime();
  emit expiresAtChanged();
}

void PairingCode::setAttempts(int n) {
  if (n == attempts_) return;
  attempts_ = n;
  emit attemptsChanged();
}

void PairingCode::setLastPaired(std::optional<QString> name) {
  if (name == lastPaired_) return;
  lastPaired_ = std::move(name);
  emit lastPairedChanged();
}

void PairingCode::setStatus(const QString& text) {
  // Cleared before the equality test, so an ordinary status with the same text also ends the
  // save-failure state.
  statusIsSaveFailure_ = false;
  std::optional<QString> v = text.isEmpty() ? std::nullopt : std::optional(text);
  if (v == status_) return;
  status_ = std::move(v);
  emit statusChanged();
}

void PairingCode::setConnected(const QString& name) {
  std::optional<QString> v = name.isEmpty() ? std::nullopt : std::optional(name);
  if (v == connected_) return;
  connected_ = std::move(v);
  emit connectedChanged();
}
