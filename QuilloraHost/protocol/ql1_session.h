#pragma once
// The channel state of one phone connection and its two handshakes:
//   pairing:  "pair.begin" -> "pair.hi", "pair.conf" -> "pair.ok" | "pair.no"
//   reconnect: channel "hello" -> "hi" fields, "ql.conf" -> "ql.ok" | "ql.no"
// Once open it holds both record keys and counters and seals every outbound message. Handshake failures are
// reply objects, never errors. Main queue only; no I/O, no logging, no locks (the identity store's calls
// wait on its own queue).
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

#include "protocol/identity.h"
#include "protocol/ql1.h"

class QL1Session {
 public:
  enum class Phase { fresh, pairing, awaitingConf, open, legacy };

  struct PendingPair {
    QString dev;
    QByteArray spk;  // the phone's static key DER, exactly as decoded
    QString name;
    QString platform;
  };
  struct PairingConfirmation {
    QJsonObject reply;                       // "pair.ok" or "pair.no"
    std::optional<Identity::Device> paired;  // the remembered phone on success
    // Set when the code was right but the phone could not be saved ("pair.no" "busy"): why. The attempt
    // then counts neither as a wrong code nor as a pairing.
    std::optional<QString> notSaved;
  };
  struct SessionStart {
    QJsonObject fields;                  // "ql", "hid", "n", "epk" to merge into "hi"; empty on failure
    std::optional<QJsonObject> failure;  // "ql.no" "unknown"
  };

  // `identity` defaults to Identity::shared(), looked up once here.
  explicit QL1Session(Identity* identity = nullptr);

  // `code` is the live pairing code, nullopt when none.
  QJsonObject beginPairing(const QString& dev, const QString& spkPhoneB64, const QString& epkPhoneB64,
                           const QString& name, const QString& platform, const std::optional<QString>& code,
                           const QString& hostName);
  PairingConfirmation confirmPairing(const QString& macB64);
  void cancelPairing();
  SessionStart beginSession(const QString& tagB64, const QString& noncePhoneB64, const QString& epkPhoneB64);
  QJsonObject confirmSession(const QString& macB64);

  // One outbound message as the base64 text of a sealed record (no newline). decryptFailed outside the open
  // phase, counterExhausted after 2^32 records.
  QL1::Result<QByteArray> seal(QByteArrayView json);
  // One inbound line (base64 of a sealed record) opened with the receive key and counter, which advances on
  // success. decryptFailed outside the open phase, for text that is not base64 or a record that does not
  // open; counterExhausted after 2^32 records.
  QL1::Result<QByteArray> openRecord(QByteArrayView base64Line);

  Phase phase() const { return phase_; }
  // The dispatcher's mark for a phone whose hello carried no channel fields.
  void setLegacy() { phase_ = Phase::legacy; }
  const std::optional<Identity::Device>& device() const { return device_; }
  const std::optional<PendingPair>& pendingPair() const { return pendingPair_; }
  const QByteArray& keyIn() const { return keyIn_; }
  const QByteArray& keyOut() const { return keyOut_; }
  uint64_t counterIn() const { return counterIn_; }
  uint64_t counterOut() const { return counterOut_; }
  // For a receive path that opens records itself: call after each record that opened.
  void advanceCounterIn() { ++counterIn_; }

  // Tests only: reach the end of the counter range without sealing 2^32 records.
  void setCountersForTesting(uint64_t in, uint64_t out) {
    counterIn_ = in;
    counterOut_ = out;
  }

 private:
  Identity& identity_;
  Phase phase_ = Phase::fresh;
  std::optional<Identity::Device> device_;
  QL1::PrivateKey ephemeral_;
  QByteArray expectedMAC_;
  QByteArray replyMAC_;
  std::optional<PendingPair> pendingPair_;
  QByteArray keyIn_;
  QByteArray keyOut_;
  uint64_t counterIn_ = 0;
  uint64_t counterOut_ = 0;
};

const char* phaseName(QL1Session::Phase p);
