/*
 * Turns the state of a pairing code into the card and strings a window binds to. The code's
 * signals and the one-second tick all lead to refresh(), which works out the whole set afresh,
 * compares it with the stored one and emits changed() only on a difference. The stored fields are
 * written nowhere else; showNewCode() and close() act on the code instead.
 */
#include "app/pairing_view_model.h"

#include <tuple>

#include "protocol/pairing_code.h"

// Other characters go before the split, so separators do not shift the groups: "AB-CD12345" gives
// "ABCD  1234  5".
QString PairingViewModel::grouped(const QString& code) {
  QString symbols;
  for (QChar c : code) {
    if (c.isLetterOrNumber()) symbols.append(c);
  }
  QString out;
  for (qsizetype i = 0; i < symbols.size(); i += 4) {
    if (i > 0) out.append(QStringLiteral("  "));
    out.append(symbols.mid(i, 4));
  }
  return out;
}

// Only the seconds are padded: 125 gives "Valid for 2:05". Zero and negative values count as
// expired.
QString PairingViewModel::countdownText(int secondsLeft) {
  if (secondsLeft < 1) return QStringLiteral("Expired");
  return QStringLiteral("Valid for %1:%2").arg(secondsLeft / 60).arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
}

PairingViewModel::Card PairingViewModel::chooseCard(bool hasLastPaired, bool hasStatus, bool hasCode) {
  if (hasLastPaired) return Card::paired;
  if (hasStatus) return Card::failed;
  if (hasCode) return Card::code;
  return Card::expired;
}

QString PairingViewModel::cardName(Card c) {
  switch (c) {
    case Card::paired: return QStringLiteral("paired");
    case Card::failed: return QStringLiteral("failed");
    case Card::code: return QStringLiteral("code");
    case Card::expired: break;
  }
  return QStringLiteral("expired");
}

PairingViewModel::PairingViewModel(PairingCode& code, QObject* parent) : QObject(parent), code_(code) {
  for (auto sig : {&PairingCode::codeChanged, &PairingCode::expiresAtChanged, &PairingCode::lastPairedChanged,
                   &PairingCode::statusChanged, &PairingCode::connectedChanged}) {
    connect(&code_, sig, this, &PairingViewModel::refresh);
  }
  refresh();
}

void PairingViewModel::setTicking(bool on) {
  if (on == tick_.active()) return;
  if (!on) {
    tick_.cancel();
    return;
  }
  tick_ = base::mainQueue().repeating(base::seconds(1.0), [this] { refresh(); });
  // The first tick is a second away; without this the countdown would show an old time until then.
  refresh();
}

void PairingViewModel::showNewCode() { code_.show(); }

void PairingViewModel::close() {
  if (!code_.connected()) code_.burn(QStringLiteral("window closed before a phone paired"));
  emit closeRequested();
}

void PairingViewModel::refresh() {
  const auto& paired = code_.lastPaired();
  const auto& status = code_.status();
  const auto& code = code_.code();
  const auto& connected = code_.connected();

  const Card card = chooseCard(paired.has_value(), status.has_value(), code.has_value());
  QString title, body;
  switch (card) {
    case Card::paired:
      // chooseCard() picks this card only when lastPaired holds a value, so there is one to
      // dereference; the same goes for the status below.
      title = QStringLiteral("Paired with ") + *paired;
      body = QStringLiteral(
          "This phone can connect from now on without a code. You can remove it from the host's menu at any time.");
      break;
    case Card::failed:
      title = *status;
      body = QStringLiteral("Nothing was paired. Tap this computer on the phone again, or show a new code.");
      break;
    case Card::expired:
      title = QStringLiteral("That code is no longer valid");
      body =
          QStringLiteral("Codes last ten minutes, and retire after three wrong tries. Show a new one and try again.");
      break;
    case Card::code: break;
  }
  const QString groupedCode = grouped(code.value_or(QString()));
  const QString countdown = countdownText(code_.secondsRemaining());
  const QString subtitle = connected ? QStringLiteral("Connected successfully — ") + *connected
                                     : QStringLiteral("Type this code on the phone, once.");
  const QString newCodeTitle = code ? QStringLiteral("Show a different code") : QStringLiteral("Show a new code");

  auto now = std::tie(card, groupedCode, countdown, title, body, subtitle, newCodeTitle);
  // The countdown is part of the comparison, so a running one notifies each time its text changes,
  // while ticks that alter nothing stay silent. phoneConnected_ is compared apart because std::tie
  // takes lvalues, not the result of has_value().
  if (now == std::tie(card_, groupedCode_, countdown_, bannerTitle_, bannerBody_, subtitle_, newCodeTitle_) &&
      phoneConnected_ == connected.has_value()) {
    return;
  }
  // Everything is stored before changed() goes out: the properties share that one signal, and its
  // readers must find a matching set.
  card_ = card;
  groupedCode_ = groupedCode;
  countdown_ = countdown;
  bannerTitle_ = title;
  bannerBody_ = body;
  subtitle_ = subtitle;
  newCodeTitle_ = newCodeTitle;
  phoneConnected_ = connected.has_value();
  emit changed();
}
