#pragma once
// What the pairing window shows, worked out from the shared pairing code: the QML only lays it out.
// Recomputed on every change of the code's published values and on a 1 s tick while ticking is on.
#include <QObject>
#include <QString>

#include "base/scheduler.h"

class PairingCode;

class PairingViewModel : public QObject {
  Q_OBJECT
  // "paired", "failed", "code" or "expired": the one card the window shows.
  Q_PROPERTY(QString card READ cardName NOTIFY changed)
  Q_PROPERTY(QString groupedCode READ groupedCode NOTIFY changed)
  Q_PROPERTY(QString countdown READ countdown NOTIFY changed)
  Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY changed)
  Q_PROPERTY(QString bannerBody READ bannerBody NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  // True while a phone's session is open (the subtitle then names it, in green).
  Q_PROPERTY(bool phoneConnected READ phoneConnected NOTIFY changed)
  Q_PROPERTY(QString newCodeTitle READ newCodeTitle NOTIFY changed)

 public:
  enum class Card { paired, failed, code, expired };

  // Letters and digits only, in groups of four joined by two blanks.
  static QString grouped(const QString& code);
  static QString countdownText(int secondsLeft);
  // The last outcome beats the code: a paired phone first, then a failed attempt, then the live code.
  static Card chooseCard(bool hasLastPaired, bool hasStatus, bool hasCode);
  static QString cardName(Card c);

  explicit PairingViewModel(PairingCode& code, QObject* parent = nullptr);

  // The countdown needs the tick only while someone looks at it.
  void setTicking(bool on);

  Q_INVOKABLE void showNewCode();
  // Retires a code no phone used (the code stays while a phone is connected), then asks the window to close.
  Q_INVOKABLE void close();

  Card card() const { return card_; }
  QString cardName() const { return cardName(card_); }
  QString groupedCode() const { return groupedCode_; }
  QString countdown() const { return countdown_; }
  QString bannerTitle() const { return bannerTitle_; }
  QString bannerBody() const { return bannerBody_; }
  QString subtitle() const { return subtitle_; }
  bool phoneConnected() const { return phoneConnected_; }
  QString newCodeTitle() const { return newCodeTitle_; }

 signals:
  void changed();
  void closeRequested();

 private:
  void refresh();

  PairingCode& code_;
  base::Timer tick_;
  Card card_ = Card::expired;
  QString groupedCode_, countdown_, bannerTitle_, bannerBody_, subtitle_, newCodeTitle_;
  bool phoneConnected_ = false;
};
