#pragma once
// QL1: the secure channel between the host and the phone. Stateless operations and the protocol constants;
// the per-connection state machine is QL1Session. All operations are pure and callable from any thread.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>

#include "base/expected.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace QL1 {

enum class Err {
  badKey,            // publicKey could not parse the key (or it is not a P-256 point)
  degenerateKey,     // ecdh produced an all-zero secret
  badCode,           // codeBytes: not a valid pairing code
  macMismatch,       // declared; a wrong MAC is answered with a reply message instead
  decryptFailed,     // open failed; seal outside the open phase; a received line that is not base64
  counterExhausted,  // a record counter reached 2^32
  // Our own additions, for what the platform cannot do: a field too long for its 2-byte length prefix,
  // the secure random source failing, an OpenSSL failure inside ecdh or seal.
  fieldTooLong,
  randomFailed,
  platform,
};
const char* errName(Err e);

template <class T>
using Result = base::Expected<T, Err>;

// A P-256 key-agreement public key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(std::shared_ptr<EVP_PKEY> k) : k_(std::move(k)) {}
  bool isNull() const { return !k_; }
  // DER SubjectPublicKeyInfo, uncompressed point: 91 bytes.
  QByteArray spki() const;
  EVP_PKEY* raw() const { return k_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

// A P-256 key-agreement private key.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> k) : k_(std::move(k)) {}
  static Result<PrivateKey> generate();
  // From the 32-byte big-endian scalar; badKey unless it is a valid P-256 scalar (1 .. n-1).
  static Result<PrivateKey> fromRaw(QByteArrayView scalar32);
  bool isNull() const { return !k_; }
  // The 32-byte big-endian scalar.
  QByteArray rawScalar() const;
  PublicKey publicKey() const;
  EVP_PKEY* raw() const { return k_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

struct PairingResult {
  QByteArray transcript;  // 32
  QByteArray macPhone;    // 32
  QByteArray macHost;     // 32
};

struct SessionKeys {
  QByteArray phoneToHost;  // 32
  QByteArray hostToPhone;  // 32
  QByteArray macPhone;     // 32
  QByteArray macHost;      // 32
};

// ---- protocol constants (shared with the phone; one place only)
QByteArrayView pairingTranscriptLabel();  // 8 bytes
QByteArrayView sessionTranscriptLabel();  // 8
QByteArrayView deviceTagLabel();          // 7
QByteArrayView pairingPhoneKeyInfo();     // 14
QByteArrayView pairingHostKeyInfo();      // 13
QByteArrayView phoneToHostKeyInfo();      // 11
QByteArrayView hostToPhoneKeyInfo();      // 11
QByteArrayView phoneToHostMacInfo();      // 11
QByteArrayView hostToPhoneMacInfo();      // 11
QByteArrayView phoneConfirmation();       // 1
QByteArrayView hostConfirmation();        // 1
QByteArrayView prefixPhoneToHost();       // 4
QByteArrayView prefixHostToPhone();       // 4

// The Crockford base32 alphabet; a symbol's index is its 5-bit value.
extern const std::array<char, 32> crockford;

constexpr uint64_t kCounterLimit = uint64_t{1} << 32;  // counters 0 .. 2^32-1 are usable
constexpr qsizetype kMaxField = 65535;

// 2-byte big-endian length, then the bytes; fieldTooLong past 65,535 bytes (never truncated).
Result<QByteArray> lp(QByteArrayView bytes);
Result<QByteArray> lp(const QString& text);
inline Result<QByteArray> lp(const QByteArray& bytes) { return lp(QByteArrayView(bytes)); }  // not the text overload

Result<PublicKey> publicKey(QByteArrayView fromSPKI);
Result<QByteArray> ecdh(const PrivateKey& own, const PublicKey& peer);
QByteArray hkdfExtract(QByteArrayView salt, QByteArrayView ikm);
QByteArray hkdfExpand(QByteArrayView prk, QByteArrayView info, int count);
bool constantTimeEqual(QByteArrayView a, QByteArrayView b);
Result<QByteArray> deviceTag(QByteArrayView nonce, QByteArrayView spkPhone);
Result<QString> generateCode();
QString normalizeCode(const QString& text);
Result<QByteArray> codeBytes(const QString& code);

Result<PairingResult> pairing(const QString& dev, const QString& hid, QByteArrayView spkPhone, QByteArrayView spkHost,
                              QByteArrayView epkPhone, QByteArrayView epkHost, const QString& namePhone,
                              const QString& nameHost, QByteArrayView z, QByteArrayView code8);
Result<SessionKeys> session(const QString& dev, const QString& hid, QByteArrayView spkPhone, QByteArrayView spkHost,
                            QByteArrayView epkPhone, QByteArrayView epkHost, QByteArrayView noncePhone,
                            QByteArrayView nonceHost, QByteArrayView zee, QByteArrayView zes, QByteArrayView zse);

Result<QByteArray> seal(QByteArrayView json, QByteArrayView key, QByteArrayView prefix, uint64_t counter);
Result<QByteArray> open(QByteArrayView sealed, QByteArrayView key, QByteArrayView prefix, uint64_t counter);

// Secure random bytes; randomFailed when the source fails (never unfilled bytes).
Result<QByteArray> randomBytes(int count);

}  // namespace QL1
