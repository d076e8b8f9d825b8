#pragma once
// The short-lived pairing code a new phone proves it knows. Two copies: the observable PairingCode (main
// thread) that the pairing window shows, and the lock-guarded Box the handshake reads to learn whether a
// code is live. A code lives 600 s and is retired earlier on the third failed attempt, on success, on
// cancel, when the pairing phone disconnects, or when the window closes before a phone paired.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <mutex>
#include <optional>

#include "base/scheduler.h"

class PairingCode : public QObject {
  Q_OBJECT
  // Empty when no code is current.
  Q_PROPERTY(QString code READ codeText NOTIFY codeChanged)
  // Invalid when no code is current.
  Q_PROPERTY(QDateTime expiresAt READ expiresAtTime NOTIFY expiresAtChanged)
  Q_PROPERTY(QString lastPaired READ lastPairedText NOTIFY lastPairedChanged)
  Q_PROPERTY(QString status READ statusText WRITE setStatus NOTIFY statusChanged)
  Q_PROPERTY(QString connected READ connectedText WRITE setConnected NOTIFY connectedChanged)
  Q_PROPERTY(int attempts READ attempts NOTIFY attemptsChanged)

 public:
  static constexpr double kLifetimeSeconds = 600.0;
  static constexpr int kMaxAttempts = 3;

  // The copy of the live code that the handshake reads; safe from any thread.
  class Box {
   public:
    // The code while its expiry lies in the future.
    std::optional<QString> live() const;
    void set(std::optional<QString> code, std::optional<base::Instant> expiresAt);

   private:
    mutable std::mutex lock_;
    std::optional<QString> code_;
    std::optional<base::Instant> expiresAt_;
  };

  static PairingCode& shared();
  static Box& box();

  // A new code straight into the box (the published values and the timer are not touched); for a
  // "pair.begin" that finds no live code. Any thread. nullopt only when the secure random source fails.
  static std::optional<QString> mintForHandshake();
  // Writes `code` to the file named by QUILLORA_QL1_TEST_CODE_FILE, when that is set: end-to-end tests read
  // the code there.
  static void writeTestCode(const QString& code);

  explicit PairingCode(Box& box = PairingCode::box(), QObject* parent = nullptr);

  // Always makes a new code, valid 600 s from now.
  void show();
  // Publishes the code that mintForHandshake put in the box.
  void adoptMinted();
  void noteFailure();
  void noteSuccess(const QString& deviceName);
  // The right code, but the phone could not be saved: the status says why; the code stays live and the
  // attempt is not counted.
  void noteSaveFailure(const QString& why);
  // Clears the status of noteSaveFailure (and no other), for the phone's next try with the live code.
  void clearSaveFailure();
  void burn(const QString& reason);
  Q_INVOKABLE int secondsRemaining() const;

  const std::optional<QString>& code() const { return code_; }
  std::optional<base::Instant> expiresAtInstant() const { return expiresAt_; }
  const std::optional<QString>& lastPaired() const { return lastPaired_; }
  const std::optional<QString>& status() const { return status_; }
  const std::optional<QString>& connected() const { return connected_; }
  int attempts() const { return attempts_; }

  QString codeText() const { return code_.value_or(QString()); }
  QDateTime expiresAtTime() const;
  QString lastPairedText() const { return lastPaired_.value_or(QString()); }
  QString statusText() const { return status_.value_or(QString()); }
  QString connectedText() const { return connected_.value_or(QString()); }

  // Set by the server; an empty text clears the value.
  void setStatus(const QString& text);
  void setConnected(const QString& name);

 signals:
  void codeChanged();
  void expiresAtChanged();
  void lastPairedChanged();
  void statusChanged();
  void connectedChanged();
  void attemptsChanged();

 private:
  void publish(const QString& code);  // new code, expiry 600 s from now, attempts 0, timer restarted
  void setCode(std::optional<QString> c);
  void setExpiry(std::optional<base::Instant> t);
  void setAttempts(int n);
  void setLastPaired(std::optional<QString> name);

  Box& box_;
  std::optional<QString> code_;
  std::optional<base::Instant> expiresAt_;
  QDateTime expiresAtWall_;  // the same moment on the wall clock, for the window's countdown
  std::optional<QString> lastPaired_;
  std::optional<QString> status_;
  std::optional<QString> connected_;
  int attempts_ = 0;
  bool statusIsSaveFailure_ = false;
  base::Timer timer_;
};
