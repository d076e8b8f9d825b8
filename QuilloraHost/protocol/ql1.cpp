/*
 * Implements the cryptography of the pairing and session handshakes and of the sealed records that
 * follow, on top of OpenSSL. Keys are parsed or generated, ecdh() turns them into shared secrets,
 * and pairing() or session() mixes those secrets with a hash of the length-prefixed handshake
 * fields to get confirmation MACs and, for a session, one key per direction. seal() and open()
 * then use such a key with a prefix and a counter that the caller supplies. Failures come back as
 * an Err value or, from the lower helpers, as an empty array. The shared state is a cipher and a
 * curve group created once, plus one cipher context per thread.
 */
#include "protocol/ql1.h"

#include <QList>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace QL1 {

namespace {

// ---- protocol constants: the phone uses the same bytes (tests/e2e/ql1_constants.py mirrors them)
constexpr char kPairingTranscriptLabel[] = "QL1-PAIR";     // 8
constexpr char kSessionTranscriptLabel[] = "QL1-SESS";     // 8
constexpr char kDeviceTagLabel[] = "QL1-TAG";              // 7
constexpr char kPairingPhoneKeyInfo[] = "QL1 pair phone";  // 14
constexpr char kPairingHostKeyInfo[] = "QL1 pair host";    // 13
constexpr char kPhoneToHostKeyInfo[] = "QL1 key p2h";      // 11
constexpr char kHostToPhoneKeyInfo[] = "QL1 key h2p";      // 11
constexpr char kPhoneToHostMacInfo[] = "QL1 mac p2h";      // 11
constexpr char kHostToPhoneMacInfo[] = "QL1 mac h2p";      // 11
constexpr char kPhoneConfirmation[] = "P";                 // 1
constexpr char kHostConfirmation[] = "H";                  // 1
constexpr char kPrefixPhoneToHost[] = "QLPH";              // 4
constexpr char kPrefixHostToPhone[] = "QLHP";              // 4

// Drops the terminating NUL that a string literal carries: "QL1-TAG" is an array of 8 chars but a
// view of 7 bytes. With the NUL included, hashes and derived keys would differ from the phone's.
template <size_t N>
constexpr QByteArrayView view(const char (&s)[N]) {
  return QByteArrayView(s, N - 1);
}

// The lengths are pinned at compile time because these bytes enter hashes, key derivation and
// nonces; a changed length would otherwise show only as a handshake that fails.
static_assert(sizeof(kPairingTranscriptLabel) - 1 == 8);
static_assert(sizeof(kSessionTranscriptLabel) - 1 == 8);
static_assert(sizeof(kDeviceTagLabel) - 1 == 7);
static_assert(sizeof(kPairingPhoneKeyInfo) - 1 == 14);
static_assert(sizeof(kPairingHostKeyInfo) - 1 == 13);
static_assert(sizeof(kPhoneToHostKeyInfo) - 1 == 11);
static_assert(sizeof(kHostToPhoneKeyInfo) - 1 == 11);
static_assert(sizeof(kPhoneToHostMacInfo) - 1 == 11);
static_assert(sizeof(kHostToPhoneMacInfo) - 1 == 11);
static_assert(sizeof(kPhoneConfirmation) - 1 == 1);
static_assert(sizeof(kHostConfirmation) - 1 == 1);
static_assert(sizeof(kPrefixPhoneToHost) - 1 == 4);
static_assert(sizeof(kPrefixHostToPhone) - 1 == 4);

// Record sizes in bytes: the GCM tag, and the nonce made of a 4-byte prefix and an 8-byte counter.
constexpr int kGcmTag = 16;
constexpr int kNonce = 12;

base::Unexpected<Err> fail(Err e) {
  ERR_clear_error();  // an error left in OpenSSL's per-thread queue would confuse the next caller
  return base::unexpected(e);
}

// Takes over the caller's reference; the key is freed when the last copy of the pointer goes.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

const unsigned char* u8(QByteArrayView v) { return reinterpret_cast<const unsigned char*>(v.data()); }
unsigned char* u8(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

// HMAC-SHA-256, always 32 bytes on success and empty on failure, so the size tells a caller which
// it was.
QByteArray hmac(QByteArrayView key, QByteArrayView data) {
  QByteArray out(32, Qt::Uninitialized);
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // A null key pointer means "reuse the previous key" to HMAC(); an empty key must be a real empty key.
  const unsigned char* k = key.isEmpty() ? &kEmpty : u8(key);
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.isEmpty() ? &kEmpty : u8(data),
            static_cast<size_t>(data.size()), u8(out), &len) ||
      len != 32) {
    ERR_clear_error();
    return {};
  }
  return out;
}

QByteArray sha256(QByteArrayView data) {
  QByteArray out(32, Qt::Uninitialized);
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), static_cast<size_t>(data.size()), u8(out), &len, EVP_sha256(), nullptr)) {
    ERR_clear_error();
    return {};
  }
  return out;
}

// Writes the low `bytes` bytes of v, most significant first: v = 258 in 4 bytes gives 00 00 01 02.
// Higher bytes that don't fit are dropped, so the caller must have checked the range.
void putBE(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// Appends lp(x) to out; false when x does not fit its 2-byte length.
bool appendLp(QByteArray& out, QByteArrayView x) {
  // A 300-byte field is stored as 01 2C and then its bytes. The length prefix keeps field
  // boundaries unambiguous: "ab","c" and "a","bc" give different output, which plain joining would
  // not.
  if (x.size() > kMaxField) return false;
  out.append(static_cast<char>((x.size() >> 8) & 0xFF));
  out.append(static_cast<char>(x.size() & 0xFF));
  out.append(x);
  return true;
}

// Builds a transcript from its fields; nullopt when one of them is too long.
std::optional<QByteArray> transcript(std::initializer_list<QByteArrayView> fields) {
  // Each field costs its own size plus 2 length bytes, so the buffer is reserved once at its exact
  // size.
  qsizetype total = 0;
  for (auto f : fields) total += 2 + f.size();
  QByteArray t;
  t.reserve(total);
  for (auto f : fields)
    if (!appendLp(t, f)) return std::nullopt;
  return t;
}

const EVP_CIPHER* gcm() {
  // Fetched once: an implicit fetch on every record costs a provider lookup.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Null when the fetch failed; seal() and open() test for that before each use.
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
// One context per thread, so threads never share cipher state and no record pays for an
// allocation. seal() and open() start it afresh with their own key and nonce. Null when it could
// not be allocated.
EVP_CIPHER_CTX* threadCipherCtx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// Prefix "QLPH" with counter 258 gives the bytes of QLPH, six zero bytes, then 01 02. A nonce must
// not repeat under one key, as GCM loses both secrecy and authenticity then. The copy reads 4
// prefix bytes unchecked, so callers test the prefix size first.
void makeNonce(unsigned char* n, QByteArrayView prefix, uint64_t counter) {
  std::memcpy(n, prefix.data(), 4);
  putBE(n + 4, counter, 8);
}

const EC_GROUP* p256() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

// The group can be reported under either of the curve's two names, so both are accepted. A key
// that is not an EC key is refused before its group is asked for.
bool isP256(EVP_PKEY* k) {
  if (!EVP_PKEY_is_a(k, "EC")) return false;
  char name[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return false;
  return std::strcmp(name, "prime256v1") == 0 || std::strcmp(name, "P-256") == 0;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new Err value lacks its name here.
const char* errName(Err e) {
  switch (e) {
    case Err::badKey: return "badKey";
    case Err::degenerateKey: return "degenerateKey";
    case Err::badCode: return "badCode";
    case Err::macMismatch: return "macMismatch";
    case Err::decryptFailed: return "decryptFailed";
    case Err::counterExhausted: return "counterExhausted";
    case Err::fieldTooLong: return "fieldTooLong";
    case Err::randomFailed: return "randomFailed";
    case Err::platform: return "platform";
  }
  return "unknown";
}

// ---- keys

QByteArray PublicKey::spki() const {
  // With a null output pointer i2d_PUBKEY allocates the buffer itself, so the bytes are copied out
  // and the buffer goes back through OPENSSL_free. A null key or a failed encoding gives an empty
  // array.
  if (!k_) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  QByteArray out(reinterpret_cast<const char*>(der), n);
  OPENSSL_free(der);
  return out;
}

Result<PrivateKey> PrivateKey::generate() {
  // Key generation draws its scalar from the secure random source; any failure there gives no key.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return fail(Err::randomFailed);
  return PrivateKey(own(k));
}

// Rebuilds a key pair from the stored scalar alone, the inverse of rawScalar(). The public half is
// computed again here, so the two halves can't disagree.
Result<PrivateKey> PrivateKey::fromRaw(QByteArrayView scalar32) {
  if (scalar32.size() != 32) return fail(Err::badKey);
  const EC_GROUP* g = p256();
  if (!g) return fail(Err::platform);
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(BN_bin2bn(u8(scalar32), 32, nullptr), BN_clear_free);
  if (!d) return fail(Err::platform);
  // A private scalar must lie between 1 and the group order minus 1. Zero would give the point at
  // infinity, and a value at or above the order would be a second name for a smaller scalar.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g)) >= 0) return fail(Err::badKey);

  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(g), EC_POINT_free);
  // The public point is the scalar times the curve's generator.
  if (!pub || !EC_POINT_mul(g, pub.get(), d.get(), nullptr, nullptr, nullptr)) return fail(Err::platform);
  // An uncompressed point is one format byte followed by two 32-byte coordinates, 65 bytes in all.
  unsigned char pubOct[65];
  if (EC_POINT_point2oct(g, pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOct, sizeof pubOct, nullptr) != 65)
    return fail(Err::platform);

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOct, sizeof pubOct))
    return fail(Err::platform);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  // Both earlier allocations are tested here, before either is used. The new key copies what it
  // needs, so the builder, the parameters and the number can be released on return.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) <= 0 || !k)
    return fail(Err::platform);
  return PrivateKey(own(k));
}

QByteArray PrivateKey::rawScalar() const {
  if (!k_) return {};
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(k_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) {
    ERR_clear_error();
    return {};
  }
  QByteArray out(32, Qt::Uninitialized);
  // Pads with leading zeros to a fixed 32 bytes: the scalar 1 becomes 31 zero bytes and 01. A
  // shorter array would be refused by fromRaw().
  const bool ok = BN_bn2binpad(d, u8(out), 32) == 32;
  // The number is a copy made for this call, so it is wiped as it is freed.
  BN_clear_free(d);
  return ok ? out : QByteArray();
}

PublicKey PrivateKey::publicKey() const {
  if (!k_) return {};
  // The SubjectPublicKeyInfo of a key pair holds only its public half.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  // The parser advances the pointer it is given, so a second one is passed and der still holds the
  // address to free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (!pub) {
    ERR_clear_error();
    return {};
  }
  return PublicKey(own(pub));
}

// ---- fields and key agreement

Result<QByteArray> lp(QByteArrayView bytes) {
  QByteArray out;
  out.reserve(bytes.size() + 2);
  if (!appendLp(out, bytes)) return fail(Err::fieldTooLong);
  return out;
}

// The UTF-8 temporary lives until the end of the full expression, long enough for the other
// overload to copy its bytes.
Result<QByteArray> lp(const QString& text) { return lp(QByteArrayView(text.toUtf8())); }

// Takes a key in the form it arrives from outside. Size, leftover bytes, curve and point are
// checked in turn, so a PublicKey returned from here has passed all four.
Result<PublicKey> publicKey(QByteArrayView fromSPKI) {
  if (fromSPKI.isEmpty() || fromSPKI.size() > 4096) return fail(Err::badKey);
  const unsigned char* p = u8(fromSPKI);
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(fromSPKI.size()));
  if (!raw) return fail(Err::badKey);
  auto k = own(raw);
  // Trailing bytes would make the bytes in the transcript differ from the key that was parsed.
  if (p != u8(fromSPKI) + fromSPKI.size()) return fail(Err::badKey);
  // The DER parser takes any named curve; only a valid P-256 point is a key of ours.
  if (!isP256(k.get())) return fail(Err::badKey);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Verifies that the point lies on the curve, is not the point at infinity and belongs to the
  // right group.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return fail(Err::badKey);
  return PublicKey(std::move(k));
}

// The result is the raw 32-byte shared secret, which is not evenly distributed; pairing() and
// session() put it through HKDF before any of it serves as a key.
Result<QByteArray> ecdh(const PrivateKey& ownKey, const PublicKey& peer) {
  if (ownKey.isNull() || peer.isNull()) return fail(Err::badKey);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, ownKey.raw(), nullptr), EVP_PKEY_CTX_free);
  // The last argument asks OpenSSL to validate the peer key here as well.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.raw(), 1) <= 0)
    return fail(Err::platform);
  size_t len = 0;
  // With a null buffer the call only reports the size needed, which for this curve has to be 32.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != 32) return fail(Err::platform);
  QByteArray z(32, Qt::Uninitialized);
  if (EVP_PKEY_derive(ctx.get(), u8(z), &len) <= 0 || len != 32) return fail(Err::platform);
  // All bytes are ORed together without stopping early, so the time taken doesn't depend on the
  // secret. An all-zero result is refused.
  unsigned char any = 0;
  for (char c : z) any |= static_cast<unsigned char>(c);
  if (!any) return fail(Err::degenerateKey);
  return z;
}

// The salt is the HMAC key and the input keying material is the message; swapping them gives a
// different result.
QByteArray hkdfExtract(QByteArrayView salt, QByteArrayView ikm) { return hmac(salt, ikm); }

QByteArray hkdfExpand(QByteArrayView prk, QByteArrayView info, int count) {
  // RFC 5869 allows at most 255 blocks; beyond that (or for a negative count) there is no output.
  if (count <= 0 || count > 255 * 32) return {};
  QByteArray out;
  out.reserve(count + 32);
  QByteArray t;
  QByteArray block;
  // Each block is the HMAC of the previous block, the info and a one-byte block number starting at
  // 1. For a count of 48 two blocks make 64 bytes, cut to 48; for 32 a single block is enough.
  for (int i = 1; out.size() < count; ++i) {
    block.clear();
    block.append(t);
    block.append(info);
    block.append(static_cast<char>(i));
    t = hmac(prk, block);
    if (t.isEmpty()) return {};
    out.append(t);
  }
  out.truncate(count);
  return out;
}

bool constantTimeEqual(QByteArrayView a, QByteArrayView b) {
  // Full-width length comparison: a difference of 256 bytes is still a difference.
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  const qsizetype n = a.size();
  // Every byte pair is compared and the differences are gathered, so the time doesn't reveal where
  // the first mismatch lies. Returning from inside the loop would let a MAC be guessed byte by
  // byte.
  for (qsizetype i = 0; i < n; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

// A hash over the label, the nonce and the phone's key, each with its length. With a new nonce the
// same key gives a different tag.
Result<QByteArray> deviceTag(QByteArrayView nonce, QByteArrayView spkPhone) {
  auto t = transcript({view(kDeviceTagLabel), nonce, spkPhone});
  if (!t) return fail(Err::fieldTooLong);
  return sha256(*t);
}

// ---- pairing codes

const std::array<char, 32> crockford = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
                                        'G', 'H', 'J', 'K', 'M', 'N', 'P', 'Q', 'R', 'S', 'T', 'V', 'W', 'X', 'Y', 'Z'};

Result<QString> generateCode() {
  // Eight bytes are drawn for the 60 bits that are needed, and the mask drops the top four. 12
  // symbols of 5 bits use exactly those 60 bits, so every code is equally likely.
  auto r = randomBytes(8);
  if (!r) return base::unexpected(r.error());
  uint64_t v = 0;
  for (char c : *r) v = (v << 8) | static_cast<unsigned char>(c);
  v &= (uint64_t{1} << 60) - 1;
  QString out;
  out.reserve(14);
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out += QLatin1Char('-');
    // Takes 5 bits at a time from the top: a shift of 55 for the first symbol, 0 for the last.
    // codeBytes() packs them in the same order and so gets the same number back.
    out += QLatin1Char(crockford[(v >> (5 * (11 - i))) & 31]);
  }
  return out;
}

// Forgives how a person types a code: case, dashes and spaces don't matter, and letters that look
// like digits become digits, so "o1l-k" turns into "011K". Letters outside the alphabet, such as
// U, are kept here for codeBytes() to refuse, not silently dropped.
QString normalizeCode(const QString& text) {
  QString out;
  for (char32_t c : text.toUpper().toUcs4()) {
    if (c == U'I' || c == U'L') c = U'1';
    else if (c == U'O') c = U'0';
    if (QChar::isLetterOrNumber(c)) out += QString::fromUcs4(&c, 1);
  }
  return out;
}

Result<QByteArray> codeBytes(const QString& code) {
  const QString n = normalizeCode(code);
  // Dashes are gone by now, so a code of any other length than its 12 symbols is wrong.
  if (n.size() != 12) return fail(Err::badCode);
  uint64_t v = 0;
  for (QChar ch : n) {
    int idx = -1;
    for (int i = 0; i < 32; ++i)
      if (ch.unicode() == static_cast<char16_t>(crockford[i])) idx = i;
    if (idx < 0) return fail(Err::badCode);
    // Each symbol adds 5 bits at the bottom: "0000-0000-0010" ends as 1 * 32 + 0 = 32, or seven
    // zero bytes and 20 hex. The top 4 bits of the 8 bytes are always zero.
    v = (v << 5) | static_cast<uint64_t>(idx);
  }
  QByteArray out(8, Qt::Uninitialized);
  putBE(u8(out), v, 8);
  return out;
}

// ---- key schedules

Result<PairingResult> pairing(const QString& dev, const QString& hid, QByteArrayView spkPhone, QByteArrayView spkHost,
                              QByteArrayView epkPhone, QByteArrayView epkHost, const QString& namePhone,
                              const QString& nameHost, QByteArrayView z, QByteArrayView code8) {
  // The UTF-8 arrays are named because the transcript is built from views, which need the bytes to
  // stay alive.
  const QByteArray devU = dev.toUtf8(), hidU = hid.toUtf8(), npU = namePhone.toUtf8(), nhU = nameHost.toUtf8();
  // Both sides must list the fields in this order. Any difference in an id, key or name changes
  // the hash and with it both MACs.
  auto t = transcript({view(kPairingTranscriptLabel), devU, hidU, spkPhone, spkHost, epkPhone, epkHost, npU, nhU});
  if (!t) return fail(Err::fieldTooLong);
  PairingResult r;
  // The hash serves as the HKDF salt, which ties the derived keys to this one exchange.
  r.transcript = sha256(*t);
  QByteArray ikm;
  ikm.reserve(z.size() + code8.size());
  ikm.append(z);
  // The code is mixed into the key material, so a side with another code derives other keys and
  // its confirmation won't match.
  ikm.append(code8);
  const QByteArray prk = hmac(r.transcript, ikm);
  const QByteArray kPhone = hkdfExpand(prk, view(kPairingPhoneKeyInfo), 32);
  const QByteArray kHost = hkdfExpand(prk, view(kPairingHostKeyInfo), 32);
  // Each side confirms with its own key and its own message, so one side's MAC can't be sent back
  // as the other's.
  r.macPhone = hmac(kPhone, view(kPhoneConfirmation));
  r.macHost = hmac(kHost, view(kHostConfirmation));
  if (r.transcript.size() != 32 || r.macPhone.size() != 32 || r.macHost.size() != 32) return fail(Err::platform);
  return r;
}

Result<SessionKeys> session(const QString& dev, const QString& hid, QByteArrayView spkPhone, QByteArrayView spkHost,
                            QByteArrayView epkPhone, QByteArrayView epkHost, QByteArrayView noncePhone,
                            QByteArrayView nonceHost, QByteArrayView zee, QByteArrayView zes, QByteArrayView zse) {
  const QByteArray devU = dev.toUtf8(), hidU = hid.toUtf8();
  // The nonces stand where pairing() has the names, and the label differs too, so a session
  // transcript is never the same as a pairing transcript.
  auto t = transcript(
      {view(kSessionTranscriptLabel), devU, hidU, spkPhone, spkHost, epkPhone, epkHost, noncePhone, nonceHost});
  if (!t) return fail(Err::fieldTooLong);
  const QByteArray th = sha256(*t);
  QByteArray ikm;
  ikm.reserve(zee.size() + zes.size() + zse.size());
  // The order of the three secrets is part of the protocol: the same values joined differently
  // give other keys.
  ikm.append(zee);
  ikm.append(zes);
  ikm.append(zse);
  const QByteArray prk = hmac(th, ikm);
  SessionKeys k;
  // One key per direction, so equal counters in the two directions never meet under the same key.
  k.phoneToHost = hkdfExpand(prk, view(kPhoneToHostKeyInfo), 32);
  k.hostToPhone = hkdfExpand(prk, view(kHostToPhoneKeyInfo), 32);
  // The confirmation MACs have keys of their own, so the record keys are used for encryption
  // alone.
  const QByteArray macKeyPhone = hkdfExpand(prk, view(kPhoneToHostMacInfo), 32);
  const QByteArray macKeyHost = hkdfExpand(prk, view(kHostToPhoneMacInfo), 32);
  k.macPhone = hmac(macKeyPhone, view(kPhoneConfirmation));
  k.macHost = hmac(macKeyHost, view(kHostConfirmation));
  if (th.size() != 32 || k.phoneToHost.size() != 32 || k.hostToPhone.size() != 32 || k.macPhone.size() != 32 ||
      k.macHost.size() != 32)
    return fail(Err::platform);
  return k;
}

// ---- sealed records

// EVP takes int lengths; a longer span goes through in pieces.
bool cipherSpan(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in, qsizetype n) {
  // GCM output is as long as its input, so one offset serves both buffers and a differing length
  // counts as failure. A span of 3 GiB takes three rounds; an empty one takes none and succeeds.
  for (qsizetype done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<qsizetype>(n - done, 1 << 30));
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &len, in + done, chunk)
                           : EVP_DecryptUpdate(ctx, out + done, &len, in + done, chunk);
    if (!ok || len != chunk) return false;
    done += chunk;
  }
  return true;
}

// The caller must pass a counter not yet used with this key and prefix; no count is kept here. The
// record is the encrypted length, JSON and zero padding, followed by the tag.
Result<QByteArray> seal(QByteArrayView json, QByteArrayView key, QByteArrayView prefix, uint64_t counter) {
  if (counter >= kCounterLimit) return fail(Err::counterExhausted);
  // Leaves room for the 4-byte length and the rounding, so the padded size still fits in 32 bits.
  if (json.size() > qsizetype{0xFFFFFFFF} - 4 - 63) return fail(Err::fieldTooLong);
  if (key.size() != 32 || prefix.size() != 4) return fail(Err::platform);
  // Rounds length field plus JSON up to a multiple of 64: 100 bytes of JSON give 128 with 24 of
  // padding, and a record of 144 with the tag. Empty JSON still gives 64 + 16 = 80. An observer
  // thus learns the size only in steps of 64.
  const qsizetype plain = ((4 + json.size() + 63) / 64) * 64;
  const qsizetype pad = plain - 4 - json.size();

  unsigned char nonce[kNonce];
  makeNonce(nonce, prefix, counter);
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  if (!ctx || !gcm() || !EVP_EncryptInit_ex2(ctx, gcm(), u8(key), nonce, nullptr)) return fail(Err::platform);

  // P is never assembled: its three parts are encrypted straight from where they are into the record.
  QByteArray out(plain + kGcmTag, Qt::Uninitialized);
  unsigned char* o = u8(out);
  unsigned char header[4];
  putBE(header, static_cast<uint64_t>(json.size()), 4);
  // The padding is at most 63 bytes, so this block covers it.
  static const unsigned char kZeros[64] = {0};
  int len = 0;
  // The three parts form one cipher stream and must go in this order. The tag exists only after
  // the final call, so it is fetched last and written right behind the ciphertext.
  if (!cipherSpan(ctx, true, o, header, 4) || !cipherSpan(ctx, true, o + 4, u8(json), json.size()) ||
      !cipherSpan(ctx, true, o + 4 + json.size(), kZeros, pad) || !EVP_EncryptFinal_ex(ctx, o + plain, &len) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTag, o + plain))
    return fail(Err::platform);
  return out;
}

// Needs the key, prefix and counter the record was sealed with; a replayed or reordered record
// meets another counter and fails its tag.
Result<QByteArray> open(QByteArrayView sealed, QByteArrayView key, QByteArrayView prefix, uint64_t counter) {
  if (counter >= kCounterLimit) return fail(Err::counterExhausted);
  // The shortest input that can be taken apart is a 4-byte length plus the tag, 20 bytes; below
  // that the sizes computed next would be negative.
  if (sealed.size() < 4 + kGcmTag) return fail(Err::decryptFailed);
  if (key.size() != 32 || prefix.size() != 4) return fail(Err::decryptFailed);
  const qsizetype clen = sealed.size() - kGcmTag;

  unsigned char nonce[kNonce];
  makeNonce(nonce, prefix, counter);
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  if (!ctx || !gcm() || !EVP_DecryptInit_ex2(ctx, gcm(), u8(key), nonce, nullptr)) return fail(Err::decryptFailed);
  // The length goes to the stack and the rest straight into the result, so the JSON is never moved.
  unsigned char header[4];
  QByteArray body(clen - 4, Qt::Uninitialized);
  unsigned char tag[kGcmTag];
  std::memcpy(tag, sealed.data() + clen, kGcmTag);
  int len = 0;
  // The tag has to be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, and on failure they are dropped with body. GCM's final step
  // writes no data, so tag can stand in as its output buffer.
  if (!cipherSpan(ctx, false, header, u8(sealed), 4) || !cipherSpan(ctx, false, u8(body), u8(sealed) + 4, clen - 4) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) || EVP_DecryptFinal_ex(ctx, tag, &len) <= 0)
    return fail(Err::decryptFailed);

  // Only now, authenticated, is the length believed. The padding is deliberately not examined.
  const uint64_t l = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
  // A 144-byte record leaves 124 bytes after the length: 100 is accepted and cuts off 24 bytes of
  // padding, while 125 is refused because it would reach past the body.
  if (l > static_cast<uint64_t>(clen - 4)) return fail(Err::decryptFailed);
  body.truncate(static_cast<qsizetype>(l));
  return body;
}

Result<QByteArray> randomBytes(int count) {
  if (count < 0) return fail(Err::randomFailed);
  QByteArray out(count, Qt::Uninitialized);
  // A count of 0 succeeds with an empty array and draws nothing.
  if (count > 0 && RAND_bytes(u8(out), count) != 1) {
    // Never hand out a buffer the source did not fill.
    out.fill('\0');
    return fail(Err::randomFailed);
  }
  return out;
}

// ---- constants

QByteArrayView pairingTranscriptLabel() { return view(kPairingTranscriptLabel); }
// These views point at constants with static storage, so they stay valid for the whole run and
// need no copy.
QByteArrayView sessionTranscriptLabel() { return view(kSessionTranscriptLabel); }
QByteArrayView deviceTagLabel() { return view(kDeviceTagLabel); }
QByteArrayView pairingPhoneKeyInfo() { return view(kPairingPhoneKeyInfo); }
QByteArrayView pairingHostKeyInfo() { return view(kPairingHostKeyInfo); }
QByteArrayView phoneToHostKeyInfo() { return view(kPhoneToHostKeyInfo); }
QByteArrayView hostToPhoneKeyInfo() { return view(kHostToPhoneKeyInfo); }
QByteArrayView phoneToHostMacInfo() { return view(kPhoneToHostMacInfo); }
QByteArrayView hostToPhoneMacInfo() { return view(kHostToPhoneMacInfo); }
QByteArrayView phoneConfirmation() { return view(kPhoneConfirmation); }
QByteArrayView hostConfirmation() { return view(kHostConfirmation); }
QByteArrayView prefixPhoneToHost() { return view(kPrefixPhoneToHost); }
QByteArrayView prefixHostToPhone() { return view(kPrefixHostToPhone); }

}  // namespace QL1
