/*
 * Runs the host side of the two handshakes and then the record layer. Each handshake has a begin
 * step, which decodes the phone's fields, makes a new ephemeral key and derives two MACs, and a
 * confirm step, which releases the host's MAC only after the phone's has matched. Both handshakes
 * share the ephemeral key and the MAC members, so phase_ decides which confirm step may use them.
 * A session start also sets the record keys and counters, and seal and openRecord use these only
 * in the open phase.
 */
#include "protocol/ql1_session.h"

#include "base/base64.h"
#include "base/queue_check.h"

namespace {

// Gives nullopt for text that is not strict base64, which the callers answer like any other failed
// check.
std::optional<QByteArray> decode(const QString& b64) { return base::base64DecodeStrict(b64.toUtf8()); }

QString encode(QByteArrayView bytes) { return QString::fromLatin1(base::base64Encode(bytes)); }

QJsonObject reply(const char* type, const char* why) {
  return QJsonObject{{QStringLiteral("t"), QLatin1String(type)}, {QStringLiteral("why"), QLatin1String(why)}};
}

QJsonObject pairNo(const char* why) { return reply("pair.no", why); }
QJsonObject qlNo(const char* why) { return reply("ql.no", why); }

}  // namespace

const char* phaseName(QL1Session::Phase p) {
  switch (p) {
    case QL1Session::Phase::fresh: return "fresh";
    case QL1Session::Phase::pairing: return "pairing";
    case QL1Session::Phase::awaitingConf: return "awaitingConf";
    case QL1Session::Phase::open: return "open";
    case QL1Session::Phase::legacy: return "legacy";
  }
  // Reached only for a value outside the enum. With no default label, the compiler can still warn
  // when a new phase lacks a name.
  return "?";
}

// The session keeps a reference, so a passed identity has to outlive it.
QL1Session::QL1Session(Identity* identity) : identity_(identity ? *identity : Identity::shared()) {}

QJsonObject QL1Session::beginPairing(const QString& dev, const QString& spkPhoneB64, const QString& epkPhoneB64,
                                     const QString& name, const QString& platform, const std::optional<QString>& code,
                                     const QString& hostName) {
  QUILLORA_ON_MAIN();
  if (!code) return pairNo("nocode");
  auto code8 = QL1::codeBytes(*code);
  if (!code8) return pairNo("nocode");
  // The pairing phase is let through: a second "pair.begin" replaces the pending attempt, and a
  // "pair.conf" computed for the first one no longer matches.
  if (phase_ == Phase::awaitingConf || phase_ == Phase::open || phase_ == Phase::legacy) return pairNo("busy");

  auto spk = decode(spkPhoneB64);
  auto epk = decode(epkPhoneB64);
  if (!spk || !epk) return pairNo("mac");
  auto epkKey = QL1::publicKey(*epk);
  // The static key is stored for every later reconnect; one that does not parse would make each of them
  // fail, so it is refused now, while the user is still looking at the pairing window.
  auto spkKey = QL1::publicKey(*spk);
  if (!epkKey || !spkKey || !identity_.valid()) return pairNo("mac");

  auto eph = QL1::PrivateKey::generate();
  if (!eph) return pairNo("mac");
  ephemeral_ = *eph;
  auto z = QL1::ecdh(ephemeral_, *epkKey);
  if (!z) return pairNo("mac");

  // The same bytes go into the derivation and into the reply, so both sides work from an identical
  // encoding of the key.
  const QByteArray epkHost = ephemeral_.publicKey().spki();
  auto result =
      QL1::pairing(dev, identity_.hostID(), *spk, identity_.publicKeyDER(), *epk, epkHost, name, hostName, *z, *code8);
  if (!result) return pairNo("mac");  // a field too long for its length prefix

  // The MACs, the pending phone and the phase change only after the last check, so a refused
  // "pair.begin" leaves an earlier pending attempt confirmable.
  expectedMAC_ = result->macPhone;
  replyMAC_ = result->macHost;
  pendingPair_ = PendingPair{dev, *spk, name, platform};
  phase_ = Phase::pairing;
  return QJsonObject{
      {QStringLiteral("t"), QStringLiteral("pair.hi")}, {QStringLiteral("ql"), 1},
      {QStringLiteral("hid"), identity_.hostID()},      {QStringLiteral("spk"), encode(identity_.publicKeyDER())},
      {QStringLiteral("epk"), encode(epkHost)},         {QStringLiteral("name"), hostName},
      {QStringLiteral("os"), QStringLiteral("mac")}};
}

// Finishes the attempt that beginPairing left pending. A MAC that decodes but differs ends it, so
// each "pair.begin" allows one guess at the code.
QL1Session::PairingConfirmation QL1Session::confirmPairing(const QString& macB64) {
  QUILLORA_ON_MAIN();
  if (phase_ != Phase::pairing || !pendingPair_) return {pairNo("mac"), std::nullopt, std::nullopt};
  auto mac = decode(macB64);
  if (!mac) return {pairNo("mac"), std::nullopt, std::nullopt};  // the pairing stays pending
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess was right.
  if (!QL1::constantTimeEqual(*mac, expectedMAC_)) {
    phase_ = Phase::fresh;
    pendingPair_.reset();
    return {pairNo("mac"), std::nullopt, std::nullopt};
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  Identity::Device device{
      pendingPair_->dev, encode(pendingPair_->spk), pendingPair_->name, pendingPair_->platform, now, now};
  const Identity::Saved saved = identity_.remember(device);
  // Back to fresh, not open: pairing yields no record keys, and the phone still has to go through
  // beginSession. The attempt is cleared before the save result is looked at, so it ends either
  // way.
  phase_ = Phase::fresh;
  pendingPair_.reset();
  // A phone told "ok" for a pairing that is not on disk would be refused after the next start; "busy"
  // makes it try again later.
  if (!saved) return {pairNo("busy"), std::nullopt, saved.error()};
  return {QJsonObject{{QStringLiteral("t"), QStringLiteral("pair.ok")}, {QStringLiteral("mac"), encode(replyMAC_)}},
          device, std::nullopt};
}

// Does nothing outside the pairing phase, because a session handshake keeps its own values in the
// same ephemeral key and MAC members.
void QL1Session::cancelPairing() {
  QUILLORA_ON_MAIN();
  if (phase_ != Phase::pairing) return;
  phase_ = Phase::fresh;
  pendingPair_.reset();
  ephemeral_ = QL1::PrivateKey();
  expectedMAC_.clear();
  replyMAC_.clear();
}

QL1Session::SessionStart QL1Session::beginSession(const QString& tagB64, const QString& noncePhoneB64,
                                                  const QString& epkPhoneB64) {
  QUILLORA_ON_MAIN();
  // Every failure below returns this one answer, so the phone is not told whether a field, the
  // lookup or a key was at fault.
  const SessionStart failed{QJsonObject(), qlNo("unknown")};
  auto tag = decode(tagB64);
  auto noncePhone = decode(noncePhoneB64);
  auto epk = decode(epkPhoneB64);
  if (!tag || !noncePhone || !epk || !identity_.valid()) return failed;
  auto epkKey = QL1::publicKey(*epk);
  if (!epkKey) return failed;
  // The phone is found by its tag and nonce; its dev and static key then come from the stored
  // record, not from the hello.
  auto device = identity_.device(*tag, *noncePhone);
  if (!device) return failed;
  auto spk = decode(device->spk);
  if (!spk) return failed;
  auto spkKey = QL1::publicKey(*spk);
  if (!spkKey) return failed;

  auto eph = QL1::PrivateKey::generate();
  if (!eph) return failed;
  ephemeral_ = *eph;
  auto nonceHost = QL1::randomBytes(16);
  if (!nonceHost) return failed;
  // The three secrets pair ephemeral with ephemeral, host static with phone ephemeral, and host
  // ephemeral with phone static. The phone needs its static private key for the last one, which
  // ties the MAC check to the paired phone.
  auto zee = QL1::ecdh(ephemeral_, *epkKey);
  auto zes = QL1::ecdh(identity_.privateKey(), *epkKey);
  auto zse = QL1::ecdh(ephemeral_, *spkKey);
  if (!zee || !zes || !zse) return failed;

  const QByteArray epkHost = ephemeral_.publicKey().spki();
  auto keys = QL1::session(device->dev, identity_.hostID(), *spk, identity_.publicKeyDER(), *epk, epkHost, *noncePhone,
                           *nonceHost, *zee, *zes, *zse);
  if (!keys) return failed;  // a field too long for its length prefix

  expectedMAC_ = keys->macPhone;
  replyMAC_ = keys->macHost;
  keyIn_ = keys->phoneToHost;
  keyOut_ = keys->hostToPhone;
  // New keys start at counter 0 in both directions. Keys and counters have to be replaced
  // together, since each record is sealed or opened with the pair of them.
  counterIn_ = 0;
  counterOut_ = 0;
  device_ = std::move(device);
  phase_ = Phase::awaitingConf;
  return {QJsonObject{{QStringLiteral("ql"), 1},
                      {QStringLiteral("hid"), identity_.hostID()},
                      {QStringLiteral("n"), encode(*nonceHost)},
                      {QStringLiteral("epk"), encode(epkHost)}},
          std::nullopt};
}

// Opens the session on a matching MAC. Anything else, including undecodable text or a call in
// another phase, drops back to fresh, so the phone must send a new hello.
QJsonObject QL1Session::confirmSession(const QString& macB64) {
  QUILLORA_ON_MAIN();
  if (phase_ == Phase::awaitingConf) {
    auto mac = decode(macB64);
    if (mac && QL1::constantTimeEqual(*mac, expectedMAC_)) {
      phase_ = Phase::open;
      if (device_) identity_.noteSeen(device_->dev);
      return QJsonObject{{QStringLiteral("t"), QStringLiteral("ql.ok")}, {QStringLiteral("mac"), encode(replyMAC_)}};
    }
  }
  // counterOut_ keeps its value here: Server reads it to refuse plaintext on a connection that has
  // already sealed something.
  phase_ = Phase::fresh;
  device_.reset();
  return qlNo("mac");
}

QL1::Result<QByteArray> QL1Session::seal(QByteArrayView json) {
  QUILLORA_ON_MAIN();
  if (phase_ != Phase::open) return base::unexpected(QL1::Err::decryptFailed);
  if (counterOut_ >= QL1::kCounterLimit) return base::unexpected(QL1::Err::counterExhausted);
  auto sealed = QL1::seal(json, keyOut_, QL1::prefixHostToPhone(), counterOut_);
  if (!sealed) return base::unexpected(sealed.error());
  // Advances only after a successful seal, so a failure uses up no number: the first record takes
  // 0, the next 1.
  ++counterOut_;
  return base::base64Encode(*sealed);
}

// The first line is opened with counter 0, the next with 1, so lines must arrive in the order the
// phone sealed them. A failure leaves counterIn_ unchanged, and Server::drainLines closes the
// connection on it.
QL1::Result<QByteArray> QL1Session::openRecord(QByteArrayView base64Line) {
  QUILLORA_ON_MAIN();
  if (phase_ != Phase::open) return base::unexpected(QL1::Err::decryptFailed);
  if (counterIn_ >= QL1::kCounterLimit) return base::unexpected(QL1::Err::counterExhausted);
  auto sealed = base::base64DecodeStrict(base64Line);
  if (!sealed) return base::unexpected(QL1::Err::decryptFailed);
  auto json = QL1::open(*sealed, keyIn_, QL1::prefixPhoneToHost(), counterIn_);
  if (!json) return base::unexpected(json.error());
  ++counterIn_;
  return json;
}
