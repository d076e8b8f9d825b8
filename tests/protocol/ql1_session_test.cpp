/*
 * Plays a phone against QL1Session, the host's end of the pairing and reconnect handshakes.
 * Pairing goes from beginPairing to confirmPairing and leaves the phone's static key in Identity;
 * a reconnect goes from beginSession to confirmSession and ends in an open session that seals and
 * opens counted records. The phone derives its MACs and keys itself from the QL1 primitives, so
 * agreement means both ends computed the same schedule. Its ephemeral key and nonce are replaced
 * at each new attempt, so MACs have to be derived before the next attempt starts. Sessions share
 * the fixture's Identity, which is how a pairing reaches a later connection.
 */
#include "protocol/ql1_session.h"

#include <gtest/gtest.h>

#include <QDir>
#include <functional>

#include "base/base64.h"
#include "protocol/host_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using Phase = QL1Session::Phase;

namespace {

QString b64(QByteArrayView b) { return QString::fromLatin1(base::base64Encode(b)); }
// Undecodable or missing input becomes an empty array, which then shows up as a mismatch in the
// caller's comparison.
QByteArray unb64(const QJsonValue& v) {
  return base::base64DecodeStrict(v.toString().toLatin1()).value_or(QByteArray());
}
QString str(const QJsonObject& o, const char* k) { return o.value(QLatin1String(k)).toString(); }

const QString kHostName = QStringLiteral("desk");

// The phone's side of both handshakes, written from the channel primitives alone.
struct Phone {
  QString dev = QStringLiteral("phone-1");
  QString name = QStringLiteral("Pixel");
  QString plat = QStringLiteral("android");
  // Generated per Phone object, so two phones with the same dev still have different static keys.
  // The host recognises a returning phone by a tag made from this key, not by dev.
  QL1::PrivateKey stat = *QL1::PrivateKey::generate();
  QL1::PrivateKey eph;
  QByteArray nonce;
  // Filled by pairingMacs and needed by sessionKeys, because the reply to a hello does not carry
  // the host's static key. A phone must therefore pair before it can derive session keys.
  QByteArray hostSpk;  // learnt from "pair.hi"

  QByteArray spk() const { return stat.publicKey().spki(); }

  // The new ephemeral key overwrites the previous one. MACs for an earlier "pair.hi" can no longer
  // be derived after this call.
  QJsonObject beginPairing(QL1Session& s, const std::optional<QString>& code) {
    eph = *QL1::PrivateKey::generate();
    return s.beginPairing(dev, b64(spk()), b64(eph.publicKey().spki()), name, plat, code, kHostName);
  }
  // The MACs this phone derives from a "pair.hi".
  QL1::PairingResult pairingMacs(const QJsonObject& hi, const QString& code) {
    hostSpk = unb64(hi["spk"]);
    const QByteArray epkHost = unb64(hi["epk"]);
    // The pairing secret comes from the two ephemeral keys alone; the static keys enter through
    // the fields passed to pairing(), and the code ties the MACs to what the user typed.
    const QByteArray z = *QL1::ecdh(eph, *QL1::publicKey(epkHost));
    // Phone values come before host values in each pair of fields. The order has to match the
    // host's, or the transcripts and with them the MACs differ.
    return *QL1::pairing(dev, str(hi, "hid"), spk(), hostSpk, eph.publicKey().spki(), epkHost, name, str(hi, "name"), z,
                         *QL1::codeBytes(code));
  }

  QL1Session::SessionStart hello(QL1Session& s) {
    eph = *QL1::PrivateKey::generate();
    // The tag covers this nonce, so it changes with each hello, and the host has to recompute it
    // from a stored key to find out which phone is calling. The dev is not sent.
    nonce = *QL1::randomBytes(16);
    return s.beginSession(b64(*QL1::deviceTag(nonce, spk())), b64(nonce), b64(eph.publicKey().spki()));
  }
  QL1::SessionKeys sessionKeys(const QJsonObject& fields) {
    const QByteArray epkHost = unb64(fields["epk"]);
    const auto hostEph = *QL1::publicKey(epkHost);
    // Three agreements go into the session: ephemeral with ephemeral, phone ephemeral with host
    // static, and phone static with host ephemeral. The last two make the MACs depend on both
    // static private keys, so neither end can confirm without its own.
    const auto zee = *QL1::ecdh(eph, hostEph);
    const auto zes = *QL1::ecdh(eph, *QL1::publicKey(hostSpk));
    const auto zse = *QL1::ecdh(stat, hostEph);
    return *QL1::session(dev, str(fields, "hid"), spk(), hostSpk, eph.publicKey().spki(), epkHost, nonce,
                         unb64(fields["n"]), zee, zes, zse);
  }
};

}  // namespace

class QL1SessionTest : public ::testing::Test {
 protected:
  // The log path is redirected before Identity is created, so that records from the test go to the
  // temporary directory. Each test gets its own store and pairing code.
  void SetUp() override {
    HostLog::setPathForTesting(tmp.file("host.log"));
    identity = std::make_unique<Identity>(tmp.file("store"));
    code = *QL1::generateCode();
  }
  void TearDown() override {
    // Pending records are flushed while the temporary path is still in force; only then is the
    // usual path restored.
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  // Pairs `phone` through `s` and returns the "pair.ok".
  QJsonObject pair(QL1Session& s, Phone& phone) {
    const QJsonObject hi = phone.beginPairing(s, code);
    EXPECT_EQ(str(hi, "t"), QStringLiteral("pair.hi"));
    return s.confirmPairing(b64(phone.pairingMacs(hi, code).macPhone)).reply;
  }
  // Runs a reconnect to an open session; returns the keys the phone derived.
  QL1::SessionKeys open(QL1Session& s, Phone& phone) {
    auto start = phone.hello(s);
    EXPECT_FALSE(start.failure.has_value());
    const auto keys = phone.sessionKeys(start.fields);
    const QJsonObject ok = s.confirmSession(b64(keys.macPhone));
    EXPECT_EQ(str(ok, "t"), QStringLiteral("ql.ok"));
    EXPECT_EQ(unb64(ok["mac"]), keys.macHost);
    return keys;
  }

  // Declared first so that it is destroyed last, after the Identity whose store lies inside it.
  TempDir tmp;
  base::ScopedManualClock clock;
  std::unique_ptr<Identity> identity;
  QString code;
};

// A right code whose phone cannot be saved is no pairing: the phone hears "busy" (try again later), not
// "ok" for a pairing a restart would forget, and after the fault is gone it pairs on its next try.
TEST_F(QL1SessionTest, PairingThatCannotBeSavedIsBusy) {
  Phone phone;
  ASSERT_TRUE(QDir().mkpath(tmp.file("store/devices.json/inside")));  // the save's rename cannot replace it
  QL1Session s(identity.get());
  const QJsonObject hi = phone.beginPairing(s, code);
  // The MAC is right here, so the refusal comes from the failed save alone.
  const auto conf = s.confirmPairing(b64(phone.pairingMacs(hi, code).macPhone));
  EXPECT_EQ(conf.reply, (QJsonObject{{"t", "pair.no"}, {"why", "busy"}}));
  EXPECT_FALSE(conf.paired.has_value());
  ASSERT_TRUE(conf.notSaved.has_value());
  EXPECT_TRUE(conf.notSaved->startsWith(QStringLiteral("devices.json could not be"))) << conf.notSaved->toStdString();
  // The attempt is used up and the device list stays empty in memory too, so a phone told "busy"
  // cannot reconnect as if it had paired.
  EXPECT_EQ(s.phase(), Phase::fresh);
  EXPECT_TRUE(identity->devices().isEmpty());

  QDir(tmp.file("store/devices.json")).removeRecursively();
  // The same session object is used again, which shows that a failed save does not block it. The
  // nested calls run from the inside out: begin, derive, confirm.
  const auto again = s.confirmPairing(b64(phone.pairingMacs(phone.beginPairing(s, code), code).macPhone));
  EXPECT_EQ(str(again.reply, "t"), QStringLiteral("pair.ok"));
  EXPECT_FALSE(again.notSaved.has_value());
  // A new Identity reads the store from disk, so this checks the saved file and not the list in
  // memory.
  EXPECT_EQ(Identity(tmp.file("store")).devices().size(), 1);
}

TEST_F(QL1SessionTest, PairThenReconnectToAnOpenSession) {
  Phone phone;
  QL1Session pairing(identity.get());
  const QJsonObject hi = phone.beginPairing(pairing, code);
  ASSERT_EQ(str(hi, "t"), QStringLiteral("pair.hi"));
  EXPECT_EQ(hi["ql"].toInt(), 1);
  EXPECT_TRUE(hi["ql"].isDouble());
  EXPECT_EQ(str(hi, "hid"), identity->hostID());
  EXPECT_EQ(unb64(hi["spk"]), identity->publicKeyDER());
  // A P-256 key in SPKI form has 91 bytes: a 26-byte header and a 65-byte uncompressed point,
  // which is 0x04 followed by x and y at 32 bytes each.
  EXPECT_EQ(unb64(hi["epk"]).size(), 91);
  EXPECT_EQ(str(hi, "name"), kHostName);
  EXPECT_EQ(str(hi, "os"), QStringLiteral("mac"));
  EXPECT_EQ(pairing.phase(), Phase::pairing);

  const auto macs = phone.pairingMacs(hi, code);
  const auto conf = pairing.confirmPairing(b64(macs.macPhone));
  ASSERT_EQ(str(conf.reply, "t"), QStringLiteral("pair.ok"));
  EXPECT_EQ(unb64(conf.reply["mac"]), macs.macHost);
  ASSERT_TRUE(conf.paired.has_value());
  EXPECT_EQ(conf.paired->dev, phone.dev);
  EXPECT_EQ(conf.paired->spk, b64(phone.spk()));
  EXPECT_EQ(conf.paired->platform, phone.plat);
  EXPECT_EQ(pairing.phase(), Phase::fresh);
  EXPECT_EQ(pairing.seal("{}").error(), QL1::Err::decryptFailed);  // pairing opens no session
  ASSERT_EQ(identity->devices().size(), 1);
  EXPECT_TRUE(identity->devices()[0].lastSeen.has_value());

  // Reconnect on a new connection, after a restart of the host.
  identity = std::make_unique<Identity>(tmp.file("store"));
  QL1Session s(identity.get());
  auto start = phone.hello(s);
  ASSERT_FALSE(start.failure.has_value());
  EXPECT_EQ(start.fields.size(), 4);
  EXPECT_EQ(start.fields["ql"].toInt(), 1);
  EXPECT_EQ(unb64(start.fields["n"]).size(), 16);
  EXPECT_EQ(s.phase(), Phase::awaitingConf);
  const auto keys = phone.sessionKeys(start.fields);
  // The keys exist before the phone has confirmed. They are named from the host's side, so what
  // comes in uses the phone-to-host key.
  EXPECT_EQ(s.keyIn(), keys.phoneToHost);
  EXPECT_EQ(s.keyOut(), keys.hostToPhone);
  // One second of slack, so that a lastSeen cut down to whole seconds still compares as later.
  const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
  const QJsonObject ok = s.confirmSession(b64(keys.macPhone));
  ASSERT_EQ(str(ok, "t"), QStringLiteral("ql.ok"));
  EXPECT_EQ(unb64(ok["mac"]), keys.macHost);
  EXPECT_EQ(s.phase(), Phase::open);
  ASSERT_TRUE(s.device().has_value());
  EXPECT_EQ(s.device()->name, phone.name);
  ASSERT_TRUE(identity->devices()[0].lastSeen.has_value());
  EXPECT_GE(*identity->devices()[0].lastSeen, before);

  // Records both ways: the first at counter 0...
  const QByteArray msg = R"({"t":"pong"})";
  auto line = s.seal(msg);
  ASSERT_TRUE(line.hasValue());
  auto sealed = base::base64DecodeStrict(*line);
  ASSERT_TRUE(sealed.has_value());
  // Opened with the phone's own copy of the key and counter 0, which ties the first record to the
  // start of the count.
  EXPECT_EQ(*QL1::open(*sealed, keys.hostToPhone, QL1::prefixHostToPhone(), 0), msg);
  EXPECT_EQ(s.counterOut(), 1u);
  const QByteArray fromPhone =
      base::base64Encode(*QL1::seal(R"({"t":"ping"})", keys.phoneToHost, QL1::prefixPhoneToHost(), 0));
  EXPECT_EQ(*s.openRecord(fromPhone), QByteArray(R"({"t":"ping"})"));
  EXPECT_EQ(s.counterIn(), 1u);
  // The same bytes were sealed at counter 0, but the session now expects counter 1 and so builds
  // another nonce.
  EXPECT_EQ(s.openRecord(fromPhone).error(), QL1::Err::decryptFailed);  // a replay does not open
  EXPECT_EQ(s.openRecord("not base64!").error(), QL1::Err::decryptFailed);

  // ...the last at 2^32 - 1.
  const uint64_t last = QL1::kCounterLimit - 1;
  s.setCountersForTesting(last, last);
  line = s.seal(msg);
  ASSERT_TRUE(line.hasValue());
  EXPECT_EQ(*QL1::open(*base::base64DecodeStrict(*line), keys.hostToPhone, QL1::prefixHostToPhone(), last), msg);
  EXPECT_EQ(s.seal(msg).error(), QL1::Err::counterExhausted);
  EXPECT_EQ(s.counterOut(), QL1::kCounterLimit);
  const QByteArray lastIn = base::base64Encode(*QL1::seal("{}", keys.phoneToHost, QL1::prefixPhoneToHost(), last));
  EXPECT_EQ(*s.openRecord(lastIn), QByteArray("{}"));
  // Once the inbound count has reached the limit, the error is counterExhausted and not the
  // decryptFailed a replay gave earlier.
  EXPECT_EQ(s.openRecord(lastIn).error(), QL1::Err::counterExhausted);
}

// Phase by operation: every operation from every phase, each phase reached through real handshakes.
TEST_F(QL1SessionTest, StateTable) {
  enum class Op {
    pairBegin,
    pairBeginNoCode,
    pairBeginBadKey,
    pairConfRight,
    pairConfWrong,
    pairConfUndecodable,
    pairCancel,
    sessionKnown,
    sessionUnknown,
    sessionConfRight,
    sessionConfWrong,
    seal
  };
  struct Row {
    Phase from;
    Op op;
    const char* t;  // reply type; "fields" for a successful beginSession, "record"/"fail" for seal, "" for none
    const char* why;
    Phase to;
    // When set, a snapshot taken before the operation has to equal one taken after it.
    bool unchanged;  // MACs, pending pairing, device, keys and counters as they were
  };
  const Phase all[] = {Phase::fresh, Phase::pairing, Phase::awaitingConf, Phase::open, Phase::legacy};
  // Twelve operations from five phases give 60 rows. The expected results are derived from the
  // phase, so a new phase or operation needs its rules added here.
  std::vector<Row> rows;
  for (Phase p : all) {
    const bool canPair = p == Phase::fresh || p == Phase::pairing;
    // Pairing may start or start over before a session exists. From awaitingConf, open and legacy
    // it is refused as "busy" and disturbs nothing.
    rows.push_back({p, Op::pairBegin, canPair ? "pair.hi" : "pair.no", canPair ? "" : "busy",
                    canPair ? Phase::pairing : p, !canPair});
    // The missing code is answered first, even where the phase would be "busy". The bad key below
    // shows the rest of the order: the phase is checked next, and the key values last.
    rows.push_back({p, Op::pairBeginNoCode, "pair.no", "nocode", p, true});
    rows.push_back({p, Op::pairBeginBadKey, "pair.no", canPair ? "mac" : "busy", p, true});
    if (p == Phase::pairing) {
      // One decodable MAC, right or wrong, ends the pending pairing, so each code guess costs a
      // new "pair.begin".
      rows.push_back({p, Op::pairConfRight, "pair.ok", "", Phase::fresh, false});
      rows.push_back({p, Op::pairConfWrong, "pair.no", "mac", Phase::fresh, false});
      rows.push_back({p, Op::pairCancel, "", "", Phase::fresh, false});
    } else {
      rows.push_back({p, Op::pairConfRight, "pair.no", "mac", p, true});
      rows.push_back({p, Op::pairConfWrong, "pair.no", "mac", p, true});
      rows.push_back({p, Op::pairCancel, "", "", p, true});
    }
    // A MAC that cannot be decoded does not count as an attempt: from the pairing phase, the
    // pairing stays pending.
    rows.push_back({p, Op::pairConfUndecodable, "pair.no", "mac", p, true});
    // A known phone may say hello from any phase, and that replaces what was going on, even an
    // open session. An unknown one leaves the session as it was.
    rows.push_back({p, Op::sessionKnown, "fields", "", Phase::awaitingConf, false});
    rows.push_back({p, Op::sessionUnknown, "ql.no", "unknown", p, true});
    // A confirmation that does not follow a hello is refused and also resets the session. From
    // open, a repeat of the MAC that opened it therefore leads back to fresh.
    rows.push_back({p, Op::sessionConfRight, p == Phase::awaitingConf ? "ql.ok" : "ql.no",
                    p == Phase::awaitingConf ? "" : "mac", p == Phase::awaitingConf ? Phase::open : Phase::fresh,
                    false});
    rows.push_back({p, Op::sessionConfWrong, "ql.no", "mac", Phase::fresh, false});
    // Sealing in an open session moves the outbound counter, so that row alone is not marked
    // unchanged.
    rows.push_back({p, Op::seal, p == Phase::open ? "record" : "fail", "", p, p != Phase::open});
  }

  Phone paired;
  {
    // The pairing is done once in a session of its own. The rows below find the phone through the
    // shared Identity.
    QL1Session s(identity.get());
    ASSERT_EQ(str(pair(s, paired), "t"), QStringLiteral("pair.ok"));
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << phaseName(row.from) << " / op " << int(row.op));
    QL1Session s(identity.get());
    Phone newcomer;
    // Another dev keeps the pairings made by the rows apart from the phone they reconnect with.
    newcomer.dev = QStringLiteral("phone-2");
    QJsonObject pairHi;
    // Filled where the starting phase includes a hello. In the other phases it keeps its default,
    // so the "right" session MAC of those rows belongs to no handshake.
    QL1::SessionKeys keys;
    switch (row.from) {
      case Phase::fresh: break;
      case Phase::pairing: pairHi = newcomer.beginPairing(s, code); break;
      case Phase::awaitingConf: keys = paired.sessionKeys(paired.hello(s).fields); break;
      case Phase::open: keys = open(s, paired); break;
      case Phase::legacy: s.setLegacy(); break;
    }
    ASSERT_EQ(s.phase(), row.from);
    // The pending pairing and the device are captured as present or absent, not by content; keys
    // and counters are captured by value.
    const auto snapshot = [&] {
      return std::make_tuple(s.phase(), s.device().has_value(), s.pendingPair().has_value(), s.keyIn(), s.keyOut(),
                             s.counterIn(), s.counterOut());
    };
    const auto before = snapshot();

    QJsonObject reply;
    std::optional<Identity::Device> remembered;
    switch (row.op) {
      case Op::pairBegin: reply = newcomer.beginPairing(s, code); break;
      case Op::pairBeginNoCode:
        // Two ways to have no usable code, with one answer: none is set, or the text does not
        // parse because U is not in the code alphabet.
        reply = row.from == Phase::fresh ? newcomer.beginPairing(s, std::nullopt)
                                         : newcomer.beginPairing(s, QStringLiteral("UUUU-0000-0000"));
        break;
      case Op::pairBeginBadKey:
        reply = s.beginPairing(newcomer.dev, QStringLiteral("***"), b64(newcomer.spk()), newcomer.name, newcomer.plat,
                               code, kHostName);
        break;
      case Op::pairConfRight: {
        // Outside the pairing phase this is the reconnect's MAC where there is one. A MAC that is
        // valid for a session must not confirm a pairing.
        const QByteArray mac = row.from == Phase::pairing ? newcomer.pairingMacs(pairHi, code).macPhone : keys.macPhone;
        auto r = s.confirmPairing(b64(mac));
        reply = r.reply;
        remembered = r.paired;
        break;
      }
      // Valid base64 with unfitting content, so it reaches the comparison, unlike the undecodable
      // case below.
      case Op::pairConfWrong: reply = s.confirmPairing(b64(QByteArray(32, 'x'))).reply; break;
      case Op::pairConfUndecodable: reply = s.confirmPairing(QStringLiteral("%%")).reply; break;
      case Op::pairCancel: s.cancelPairing(); break;
      case Op::sessionKnown: {
        auto r = paired.hello(s);
        EXPECT_FALSE(r.failure.has_value());
        // A successful start has no "t" of its own to compare, so a marker that matches the table
        // is put in its place.
        if (!r.fields.isEmpty()) reply = QJsonObject{{"t", "fields"}};
        break;
      }
      case Op::sessionUnknown: {
        // Has the same default dev as the paired phone but a fresh static key, so its tag matches
        // no stored device.
        Phone stranger;
        auto r = stranger.hello(s);
        EXPECT_TRUE(r.fields.isEmpty());
        reply = r.failure.value_or(QJsonObject());
        break;
      }
      case Op::sessionConfRight: reply = s.confirmSession(b64(keys.macPhone)); break;
      case Op::sessionConfWrong: reply = s.confirmSession(b64(QByteArray(32, 'x'))); break;
      case Op::seal: {
        auto r = s.seal("{}");
        reply = QJsonObject{{"t", r ? "record" : "fail"}};
        if (!r) {
          EXPECT_EQ(r.error(), QL1::Err::decryptFailed);
        }
        break;
      }
    }
    EXPECT_EQ(str(reply, "t"), QLatin1String(row.t));
    EXPECT_EQ(str(reply, "why"), QLatin1String(row.why));
    EXPECT_EQ(s.phase(), row.to) << phaseName(s.phase());
    if (row.unchanged) {
      EXPECT_TRUE(snapshot() == before);
    }
    if (row.op == Op::pairConfRight) {
      EXPECT_EQ(remembered.has_value(), row.from == Phase::pairing);
    }
    if (row.op == Op::sessionConfRight || row.op == Op::sessionConfWrong) {
      // The device is set once the phone has proved itself and is cleared by a refused
      // confirmation, so its presence has to follow the open phase.
      EXPECT_EQ(s.device().has_value(), row.to == Phase::open);
    }
    if (row.op == Op::pairCancel && row.from == Phase::pairing) {
      EXPECT_FALSE(s.pendingPair().has_value());
    }
  }
}

TEST_F(QL1SessionTest, PairingAttemptsReplaceAndEnd) {
  Phone phone;
  QL1Session s(identity.get());

  // A second pair.begin replaces the first: the first one's MAC now ends the pairing.
  const QJsonObject hi1 = phone.beginPairing(s, code);
  // Derived before the second attempt, because beginPairing replaces the ephemeral key these MACs
  // depend on.
  const auto macs1 = phone.pairingMacs(hi1, code);
  const QJsonObject hi2 = phone.beginPairing(s, code);
  const auto macs2 = phone.pairingMacs(hi2, code);
  EXPECT_EQ(str(s.confirmPairing(b64(macs1.macPhone)).reply, "why"), QStringLiteral("mac"));
  EXPECT_EQ(s.phase(), Phase::fresh);
  // The second attempt's MAC was right, but the stale one before it already ended the pairing, so
  // nothing is left to confirm.
  EXPECT_EQ(str(s.confirmPairing(b64(macs2.macPhone)).reply, "why"), QStringLiteral("mac"));
  EXPECT_TRUE(identity->devices().isEmpty());

  // A MAC that is not base64 leaves the pairing pending; the right one still pairs.
  const QJsonObject hi3 = phone.beginPairing(s, code);
  const auto macs3 = phone.pairingMacs(hi3, code);
  // The space makes strict decoding fail, so no attempt is spent.
  EXPECT_EQ(str(s.confirmPairing(QStringLiteral("not base64")).reply, "why"), QStringLiteral("mac"));
  EXPECT_EQ(s.phase(), Phase::pairing);
  EXPECT_EQ(str(s.confirmPairing(b64(macs3.macPhone)).reply, "t"), QStringLiteral("pair.ok"));

  // The code is part of the proof: a phone that typed another code cannot pair.
  const QJsonObject hi4 = phone.beginPairing(s, code);
  const QString other = *QL1::generateCode();
  EXPECT_EQ(str(s.confirmPairing(b64(phone.pairingMacs(hi4, other).macPhone)).reply, "t"), QStringLiteral("pair.no"));

  // The code is accepted as a person types it.
  const QJsonObject hi5 = phone.beginPairing(s, code.toLower().remove('-'));
  EXPECT_EQ(str(hi5, "t"), QStringLiteral("pair.hi"));
}

TEST_F(QL1SessionTest, BadPairingValuesAreAnsweredMac) {
  Phone phone;
  const QString good = b64(phone.spk());
  QByteArray offCurve = phone.spk();
  // Flipping the lowest bit of y leaves well-formed DER around a point that no longer satisfies
  // the curve equation.
  offCurve[offCurve.size() - 1] = char(offCurve[offCurve.size() - 1] ^ 1);
  // Field lengths are written in two bytes, so 65535 is the longest that fits.
  const QString tooLong(70000, 'n');
  const struct {
    const char* name;
    QString spk, epk, devName;
  } cases[] = {
      {"empty keys", "", "", phone.name},
      {"static key not base64", "@@@@", good, phone.name},
      {"ephemeral key not base64", good, "@@@@", phone.name},
      {"ephemeral key not DER", good, b64("hello"), phone.name},
      // Stored for every reconnect: one that does not parse would make each of them fail.
      {"static key not DER", b64("hello"), good, phone.name},
      {"static key off the curve", b64(offCurve), good, phone.name},
      {"name too long for its length prefix", good, good, tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QL1Session s(identity.get());
    const QJsonObject r = s.beginPairing(phone.dev, c.spk, c.epk, c.devName, phone.plat, code, kHostName);
    EXPECT_EQ(str(r, "t"), QStringLiteral("pair.no"));
    EXPECT_EQ(str(r, "why"), QStringLiteral("mac"));
    // Refused values leave no pending pairing behind, so a later confirmation has nothing to act
    // on.
    EXPECT_EQ(s.phase(), Phase::fresh);
  }
}

TEST_F(QL1SessionTest, SessionStartFailuresAreUnknown) {
  Phone phone;
  {
    QL1Session s(identity.get());
    ASSERT_EQ(str(pair(s, phone), "t"), QStringLiteral("pair.ok"));
  }
  const QByteArray nonce = *QL1::randomBytes(16);
  // This tag, nonce and key are valid together. Each case but the last spoils one of them, so the
  // refusal can be put down to that value. The last needs an arbitrary tag too, because none can
  // be computed over 70000 bytes.
  const QString tag = b64(*QL1::deviceTag(nonce, phone.spk()));
  const QString epk = b64(QL1::PrivateKey::generate()->publicKey().spki());
  const QByteArray longNonce(70000, 'n');
  const struct {
    const char* name;
    QString tag, nonce, epk;
  } cases[] = {
      {"tag not base64", "!!", b64(nonce), epk},
      {"nonce not base64", tag, "!!", epk},
      {"key not base64", tag, b64(nonce), "!!"},
      {"key not DER", tag, b64(nonce), b64("xyz")},
      {"tag for another nonce", tag, b64(*QL1::randomBytes(16)), epk},
      {"nonce too long for its length prefix", b64(QByteArray(32, 't')), b64(longNonce), epk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QL1Session s(identity.get());
    const auto r = s.beginSession(c.tag, c.nonce, c.epk);
    EXPECT_TRUE(r.fields.isEmpty());
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(str(*r.failure, "t"), QStringLiteral("ql.no"));
    // The answer is the same whichever value was at fault, so a caller cannot tell a malformed
    // hello from an unpaired phone.
    EXPECT_EQ(str(*r.failure, "why"), QStringLiteral("unknown"));
    EXPECT_EQ(s.phase(), Phase::fresh);
  }
  // A sanity check of the table's baseline: the same values with a matching tag and nonce do start.
  QL1Session s(identity.get());
  EXPECT_FALSE(s.beginSession(tag, b64(nonce), epk).failure.has_value());
}

TEST_F(QL1SessionTest, RepeatedHelloRestartsKeysAndCounters) {
  Phone phone;
  {
    QL1Session s(identity.get());
    pair(s, phone);
  }
  QL1Session s(identity.get());
  auto first = phone.hello(s);
  // The first keys are derived before the second hello, which replaces the phone's ephemeral key
  // and nonce.
  const auto firstKeys = phone.sessionKeys(first.fields);
  // Values other than zero, so that the zeros below prove a reset instead of showing the starting
  // state.
  s.setCountersForTesting(5, 7);
  auto second = phone.hello(s);
  ASSERT_FALSE(second.failure.has_value());
  EXPECT_EQ(s.counterIn(), 0u);
  EXPECT_EQ(s.counterOut(), 0u);
  EXPECT_NE(s.keyIn(), firstKeys.phoneToHost);
  // A confirmation for the first hello does not fit the second, and it uses up that second attempt
  // as well.
  EXPECT_EQ(str(s.confirmSession(b64(firstKeys.macPhone)), "why"), QStringLiteral("mac"));
  EXPECT_EQ(s.phase(), Phase::fresh);
  EXPECT_FALSE(s.device().has_value());

  // The phone must say hello again; then it opens.
  open(s, phone);
  EXPECT_EQ(s.phase(), Phase::open);
}

TEST_F(QL1SessionTest, ForgottenPhoneCannotReconnect) {
  Phone phone;
  {
    QL1Session s(identity.get());
    pair(s, phone);
  }
  // Forgetting removes the stored key, so no device is left whose tag could match the hello.
  identity->forget(phone.dev);
  QL1Session s(identity.get());
  EXPECT_EQ(str(*phone.hello(s).failure, "why"), QStringLiteral("unknown"));
}
