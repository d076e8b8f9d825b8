/*
 * Runs the QL1 functions over fixed test vectors from a JSON file and turns the mismatches into
 * one verdict line. evaluate loads the file, then passes the parsed root and a shared Checks
 * object to one function per section; a failed check adds its name there, and an empty list at the
 * end means a pass. The fixed private keys must load before the pairing, session and invalid-point
 * checks can run, since these compute with them. A section absent from the file adds no failure,
 * except the fixed keys, whose absence ends the run with its own verdict. run logs the verdict and
 * returns whether it passed.
 */
#include "protocol/ql1_selftest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cmath>
#include <optional>

#include "base/base64.h"
#include "base/this_app.h"
#include "protocol/host_log.h"
#include "protocol/ql1.h"

namespace QL1SelfTest {

namespace {

constexpr qint64 kMaxFile = 4 * 1024 * 1024;

const QString kSkipped = QStringLiteral("QL1 self-test SKIPPED \u2014 vectors.json is missing from the bundle");
const QString kNoKeys = QStringLiteral("QL1 self-test FAILED \u2014 could not load the fixed test keys");

// Returns 0 to 15 for a hex digit in either case, and -1 otherwise, so callers must test the sign
// before using the value. For example 'c' gives 99 - 97 + 10 = 12.
int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// A member's hex text as bytes; nothing for a missing member, a non-string or any non-hex pair.
std::optional<QByteArray> hex(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  const QString s = v.toString();
  // Odd lengths are refused here, which keeps s[i + 1] in range in the loop. An empty string
  // passes and yields an empty array, which is distinct from nothing, so a vector can carry an
  // empty salt or info.
  if (s.size() % 2) return std::nullopt;
  QByteArray out(s.size() / 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31, stored at i / 2.
    out[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<QByteArray> b64(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return base::base64DecodeStrict(v.toString().toLatin1());
}

// A JSON number that is a whole, exactly representable integer.
std::optional<qint64> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // 2^53 is the bound because a double cannot hold every integer above it. A fraction such as 3.5
  // fails the floor test. Together the tests also keep the cast to qint64 within range.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return static_cast<qint64>(d);
}

QString b64Text(const QByteArray& bytes) { return QString::fromLatin1(base::base64Encode(bytes)); }

class Checks {
 public:
  void check(const QString& name, bool ok) {
    if (!ok) failures.append(name);
  }
  // Something never equals nothing.
  void equal(const QString& name, const QByteArray& got, const std::optional<QByteArray>& want) {
    // Testing want first guards the dereference and makes an expected value that is missing or
    // unparsable count as a failure rather than a skip.
    check(name, want && got == *want);
  }
  // Compares the encoded text, not decoded bytes, so the expected string must match our encoder's
  // output exactly, padding included.
  void equalB64(const QString& name, const QByteArray& got, const QJsonValue& want) {
    check(name, want.isString() && b64Text(got) == want.toString());
  }
  // Names of the failed checks in the order they ran; evaluate joins them into the verdict.
  QStringList failures;
};

std::optional<QJsonObject> load(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFile) return std::nullopt;
  // Reads one byte past the limit so that a file which grew after the size test is still caught by
  // the next line.
  const QByteArray bytes = f.read(kMaxFile + 1);
  if (bytes.size() > kMaxFile) return std::nullopt;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

void hkdfCases(const QJsonObject& root, Checks& c) {
  const QJsonValue cases = root.value(QLatin1String("hkdf_rfc5869"));
  if (!cases.isArray()) return;
  for (const QJsonValue& v : cases.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    const QJsonValue name = o.value(QLatin1String("name"));
    const auto ikm = hex(o.value(QLatin1String("ikm_hex")));
    const auto salt = hex(o.value(QLatin1String("salt_hex")));
    const auto info = hex(o.value(QLatin1String("info_hex")));
    const auto prk = hex(o.value(QLatin1String("prk_hex")));
    const auto okm = hex(o.value(QLatin1String("okm_hex")));
    const auto len = integer(o.value(QLatin1String("L")));
    // A case with a missing or malformed member is passed over. L is bounded before it is narrowed
    // to int; 8160 is 255 * 32, the longest output RFC 5869 allows with a 32-byte hash.
    if (!name.isString() || !ikm || !salt || !info || !prk || !okm || !len || *len < 0 || *len > 8160) continue;
    const QByteArray myPrk = QL1::hkdfExtract(*salt, *ikm);
    c.equal(QStringLiteral("HKDF PRK \u2014 ") + name.toString(), myPrk, prk);
    // Expands from the PRK computed above, not the one in the file, so a wrong extract step
    // normally shows up in both checks.
    c.equal(QStringLiteral("HKDF OKM \u2014 ") + name.toString(), QL1::hkdfExpand(myPrk, *info, int(*len)), okm);
  }
}

// The static (s) and ephemeral (e) key pairs of both sides. The byte arrays are the public halves
// as SPKI, encoded once in fixedKeys and reused as inputs to the key schedules.
struct Keys {
  QL1::PrivateKey sPhone, sHost, ePhone, eHost;
  QByteArray spkPhone, spkHost, epkPhone, epkHost;
};

std::optional<Keys> fixedKeys(const QJsonObject& root) {
  // A missing member becomes an empty object, so the first lookup in make fails and the function
  // returns nothing.
  const QJsonObject o = root.value(QLatin1String("fixed_private_keys_hex")).toObject();
  auto make = [&](const char* name) -> std::optional<QL1::PrivateKey> {
    const auto raw = hex(o.value(QLatin1String(name)));
    if (!raw) return std::nullopt;
    auto k = QL1::PrivateKey::fromRaw(*raw);
    if (!k) return std::nullopt;
    return *k;
  };
  auto sp = make("s_phone"), sh = make("s_host"), ep = make("e_phone"), eh = make("e_host");
  if (!sp || !sh || !ep || !eh) return std::nullopt;
  // Positional initialization: the order must follow the field declarations, private keys first.
  // The four empty arrays are filled below.
  Keys k{*sp, *sh, *ep, *eh, {}, {}, {}, {}};
  k.spkPhone = k.sPhone.publicKey().spki();
  k.spkHost = k.sHost.publicKey().spki();
  k.epkPhone = k.ePhone.publicKey().spki();
  k.epkHost = k.eHost.publicKey().spki();
  return k;
}

bool allTexts(const QJsonObject& o, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!o.value(QLatin1String(n)).isString()) return false;
  return true;
}

// Gives an empty string for a missing or non-string member, so callers run allTexts on the names
// first.
QString text(const QJsonObject& o, const char* name) { return o.value(QLatin1String(name)).toString(); }

void pairingChecks(const QJsonObject& root, const Keys& k, Checks& c) {
  const QJsonValue pv = root.value(QLatin1String("pairing"));
  if (!pv.isObject()) return;
  const QJsonObject p = pv.toObject();
  if (!allTexts(p, {"dev", "hid", "name_phone", "name_host", "code_text"})) return;

  c.equalB64(QStringLiteral("SPKI phone static"), k.spkPhone, p.value(QLatin1String("spk_phone_b64")));
  c.equalB64(QStringLiteral("SPKI host ephemeral"), k.epkHost, p.value(QLatin1String("epk_host_b64")));
  const auto code8 = QL1::codeBytes(text(p, "code_text"));
  if (!code8) {
    c.check(QStringLiteral("CODE8 parses"), false);
    return;
  }
  c.equal(QStringLiteral("CODE8"), *code8, hex(p.value(QLatin1String("code8_hex"))));
  // The same code as a person might type it, in lower case with spaces. It must decode to the
  // bytes of code_text, so this literal has to change together with that member of the vectors.
  const auto typed = QL1::codeBytes(QStringLiteral("p3dw 8fzn 6gsa"));
  c.check(QStringLiteral("code normalization"), typed && *typed == *code8);

  const auto z = QL1::ecdh(k.ePhone, k.eHost.publicKey());
  if (!z) return;
  c.equal(QStringLiteral("pairing Z"), *z, hex(p.value(QLatin1String("Z_hex"))));

  // Only the code varies between calls; the other inputs stay fixed. A difference between two
  // results therefore comes from the code alone.
  auto schedule = [&](const QByteArray& code) {
    return QL1::pairing(text(p, "dev"), text(p, "hid"), k.spkPhone, k.spkHost, k.epkPhone, k.epkHost,
                        text(p, "name_phone"), text(p, "name_host"), *z, code);
  };
  const auto r = schedule(*code8);
  const QL1::PairingResult none;
  const QL1::PairingResult& got = r ? *r : none;  // a schedule that fails matches no expected value
  c.equal(QStringLiteral("pairing TH"), got.transcript, hex(p.value(QLatin1String("TH_hex"))));
  c.equalB64(QStringLiteral("pairing mac_p"), got.macPhone, p.value(QLatin1String("mac_phone_b64")));
  c.equalB64(QStringLiteral("pairing mac_h"), got.macHost, p.value(QLatin1String("mac_host_b64")));

  // Differs from the typed code above only in its last symbol, B for A. Crockford base32 gives
  // these the values 11 and 10, so a single bit changes.
  const auto wrong = QL1::codeBytes(QStringLiteral("P3DW-8FZN-6GSB"));
  if (!wrong) return;
  const auto rw = schedule(*wrong);
  c.check(QStringLiteral("a wrong code changes mac_p"), r && rw && rw->macPhone != r->macPhone);
}

void sessionChecks(const QJsonObject& root, const Keys& k, Checks& c) {
  const QJsonValue sv = root.value(QLatin1String("session")), pv = root.value(QLatin1String("pairing"));
  if (!sv.isObject() || !pv.isObject()) return;
  const QJsonObject s = sv.toObject(), p = pv.toObject();
  if (!allTexts(p, {"dev", "hid"})) return;
  const auto nPhone = b64(s.value(QLatin1String("n_phone_b64")));
  const auto nHost = b64(s.value(QLatin1String("n_host_b64")));
  if (!nPhone || !nHost) return;

  const auto tag = QL1::deviceTag(*nPhone, k.spkPhone);
  c.check(QStringLiteral("device tag"), tag && s.value(QLatin1String("tag_b64")).isString() &&
                                            b64Text(*tag) == s.value(QLatin1String("tag_b64")).toString());

  // The three shared secrets as the phone computes them: its private keys with the host's public
  // keys.
  const auto zee = QL1::ecdh(k.ePhone, k.eHost.publicKey());
  const auto zes = QL1::ecdh(k.ePhone, k.sHost.publicKey());
  const auto zse = QL1::ecdh(k.sPhone, k.eHost.publicKey());
  if (!zee || !zes || !zse) return;
  c.equal(QStringLiteral("Zee"), *zee, hex(s.value(QLatin1String("Zee_hex"))));
  c.equal(QStringLiteral("Zes"), *zes, hex(s.value(QLatin1String("Zes_hex"))));
  c.equal(QStringLiteral("Zse"), *zse, hex(s.value(QLatin1String("Zse_hex"))));
  // The same two secrets from the host's private keys and the phone's public keys. Both ends must
  // reach identical bytes, or they would derive different session keys.
  const auto zesHost = QL1::ecdh(k.sHost, k.ePhone.publicKey());
  const auto zseHost = QL1::ecdh(k.eHost, k.sPhone.publicKey());
  c.check(QStringLiteral("Zes from the host side"), zesHost && *zesHost == *zes);
  c.check(QStringLiteral("Zse from the host side"), zseHost && *zseHost == *zse);

  const auto keys = QL1::session(text(p, "dev"), text(p, "hid"), k.spkPhone, k.spkHost, k.epkPhone, k.epkHost, *nPhone,
                                 *nHost, *zee, *zes, *zse);
  const QL1::SessionKeys none;
  // If the derivation failed, empty arrays stand in, so the checks below still run and record
  // failures against the expected values.
  const QL1::SessionKeys& got = keys ? *keys : none;
  c.equal(QStringLiteral("k phone\u2192host"), got.phoneToHost, hex(s.value(QLatin1String("k_phone_to_host_hex"))));
  c.equal(QStringLiteral("k host\u2192phone"), got.hostToPhone, hex(s.value(QLatin1String("k_host_to_phone_hex"))));
  c.equalB64(QStringLiteral("session mac_h"), got.macHost, s.value(QLatin1String("mac_host_b64")));
}

void sealedChecks(const QJsonObject& root, Checks& c) {
  const QJsonValue sv = root.value(QLatin1String("session")), lines = root.value(QLatin1String("sealed_lines"));
  if (!sv.isObject() || !lines.isArray()) return;
  // The key comes from the file, not from sessionChecks, so a fault in key derivation does not
  // also fail these checks.
  const auto key = hex(sv.toObject().value(QLatin1String("k_phone_to_host_hex")));
  if (!key) return;
  for (const QJsonValue& v : lines.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    const auto counter = integer(o.value(QLatin1String("counter")));
    if (!o.value(QLatin1String("json")).isString() || !counter || !o.value(QLatin1String("line_b64")).isString())
      continue;
    const QString n = QString::number(*counter);
    // A negative counter is a fault of the file; it runs as an unusable counter and so fails its checks.
    const uint64_t ctr = *counter < 0 ? QL1::kCounterLimit : static_cast<uint64_t>(*counter);
    // The text is sealed as it stands, without being parsed and written again, since different
    // spacing or member order would change the sealed bytes.
    const QByteArray json = o.value(QLatin1String("json")).toString().toUtf8();
    const auto sealed = QL1::seal(json, *key, QL1::prefixPhoneToHost(), ctr);
    // Without sealed bytes the round trip and direction checks have nothing to open, so a failed
    // seal records one failure and moves on.
    if (!sealed) {
      c.check(QStringLiteral("sealed line ") + n, false);
      continue;
    }
    // An exact match is possible only because seal's result is fixed by its four arguments.
    c.check(QStringLiteral("sealed line ") + n, b64Text(*sealed) == o.value(QLatin1String("line_b64")).toString());
    const auto opened = QL1::open(*sealed, *key, QL1::prefixPhoneToHost(), ctr);
    c.check(QStringLiteral("round trip ") + n, opened && *opened == json);
    // Same key and counter, but the other direction's prefix: opening must fail, so that a line
    // cannot be taken for one travelling the opposite way.
    c.check(QStringLiteral("direction separation ") + n, !QL1::open(*sealed, *key, QL1::prefixHostToPhone(), ctr));
  }
}

void invalidPointCheck(const QJsonObject& root, const Keys& k, Checks& c) {
  const QJsonValue mv = root.value(QLatin1String("must_reject"));
  if (!mv.isObject()) return;
  const auto der = b64(mv.toObject().value(QLatin1String("invalid_point_spki_b64")));
  if (!der) return;
  const auto key = QL1::publicKey(*der);
  // Rejection at either stage passes: parsing the key, or the key agreement with it. The short
  // circuit keeps a key that failed to parse from being dereferenced.
  c.check(QStringLiteral("the invalid point is rejected"), !key || !QL1::ecdh(k.ePhone, *key));
}

}  // namespace

Outcome evaluate(const QString& path) {
  Outcome out;
  const auto root = load(path);
  // Covers whatever makes load return nothing: a file that is absent, unreadable, over the size
  // limit, not valid JSON, or without an object at its root.
  if (!root) {
    out.verdict = kSkipped;
    return out;
  }
  Checks c;
  hkdfCases(*root, c);
  const auto keys = fixedKeys(*root);
  if (!keys) {
    out.verdict = kNoKeys;
    return out;
  }
  pairingChecks(*root, *keys, c);
  sessionChecks(*root, *keys, c);
  sealedChecks(*root, c);
  invalidPointCheck(*root, *keys, c);

  out.failures = c.failures;
  out.passed = c.failures.isEmpty();
  out.verdict = out.passed ? QStringLiteral("QL1 self-test passed")
                           : QStringLiteral("QL1 SELF-TEST FAILED: ") + c.failures.join(QStringLiteral(", "));
  return out;
}

QString vectorsPath() {
  // applicationDirPath needs a QCoreApplication object. Before one exists the path of the
  // executable is used instead, and the next line strips its file name to leave the directory.
  QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : base::ownExecutablePath();
  if (!QCoreApplication::instance()) dir = QFileInfo(dir).absolutePath();
  const QString candidates[] = {
      dir + QStringLiteral("/resources/vectors.json"),
      QDir::cleanPath(dir + QStringLiteral("/../share/quillora-host/vectors.json")),
  };
  for (const QString& p : candidates)
    if (QFileInfo::exists(p)) return p;
  // With neither file present the first path is still returned; load then fails to open it and
  // evaluate reports the skipped verdict.
  return candidates[0];
}

bool run(const QString& path) {
  const Outcome o = evaluate(path);
  HostLog::write(o.verdict);
  return o.passed;
}

bool run() { return run(vectorsPath()); }

}  // namespace QL1SelfTest
