#pragma once
// A phone of the tests on a real loopback socket: it opens a QL1 session as a remembered device (hello with
// channel fields, then ql.conf) and seals and opens records on both sides. Pumping goes through the
// fixture's pump, so the server's tasks on the manual clock run while the phone waits. PairingPhone is the
// other side of a first pairing.
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <functional>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "protocol/identity.h"
#include "protocol/ql1.h"

class LoopbackPhone {
 public:
  using Pump = std::function<void()>;

  LoopbackPhone(QString dev, Pump pump) : dev_(std::move(dev)), pump_(std::move(pump)) {}

  static QString b64(QByteArrayView b) { return QString::fromLatin1(base::base64Encode(b)); }
  static QByteArray unb64(const QJsonValue& v) {
    return base::base64DecodeStrict(v.toString().toLatin1()).value_or(QByteArray());
  }
  static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

  // The identity's record of this phone, so the host knows its key.
  void rememberIn(Identity& identity) const {
    identity.remember({dev_, b64(stat_.publicKey().spki()), dev_, QStringLiteral("android"),
                       QDateTime::currentDateTimeUtc(), std::nullopt});
  }

  bool connectTo(quint16 port) {
    sock.connectToHost(QHostAddress::LocalHost, port);
    return sock.waitForConnected(2000);
  }

  void writeRaw(const QByteArray& bytes) {
    sock.write(bytes);
    sock.flush();
  }
  void writePlain(const QJsonObject& o) { writeRaw(json(o) + "\n"); }

  // The hello that starts a session, with fresh ephemeral key and nonce.
  QByteArray helloLine() {
    eph_ = *QL1::PrivateKey::generate();
    nonce_ = *QL1::randomBytes(16);
    const QByteArray spk = stat_.publicKey().spki();
    return json({{"t", "hello"},
                 {"name", dev_},
                 {"v", 2},
                 {"ql", 1},
                 {"tag", b64(*QL1::deviceTag(nonce_, spk))},
                 {"n", b64(nonce_)},
                 {"epk", b64(eph_.publicKey().spki())}}) +
           "\n";
  }
  // Derives the session keys from the host's "hi"; false when it was no "hi" with channel fields.
  bool takeHi(const QJsonObject& hi, const QByteArray& hostSpk) {
    if (hi["t"].toString() != QLatin1String("hi") || !hi.contains("epk")) return false;
    const QByteArray spk = stat_.publicKey().spki();
    const QByteArray epkHost = unb64(hi["epk"]);
    const auto hostEph = QL1::publicKey(epkHost);
    const auto hostStatic = QL1::publicKey(hostSpk);
    if (!hostEph || !hostStatic) return false;
    auto keys =
        QL1::session(dev_, hi["hid"].toString(), spk, hostSpk, eph_.publicKey().spki(), epkHost, nonce_, unb64(hi["n"]),
                     *QL1::ecdh(eph_, *hostEph), *QL1::ecdh(eph_, *hostStatic), *QL1::ecdh(stat_, *hostEph));
    if (!keys) return false;
    keys_ = *keys;
    in_ = out_ = 0;
    return true;
  }
  QByteArray confLine() const { return json({{"t", "ql.conf"}, {"mac", b64(keys_.macPhone)}}) + "\n"; }
  // The next sealed line; empty when the phone's own counters are exhausted.
  QByteArray sealedLine(const QJsonObject& o) {
    QByteArray line = sealedLineAt(o, out_);
    if (!line.isEmpty()) ++out_;
    return line;
  }
  // A line sealed at a counter of the caller's choice (a replay, or the last counter again).
  QByteArray sealedLineAt(const QJsonObject& o, uint64_t counter) const {
    auto rec = QL1::seal(json(o), keys_.phoneToHost, QL1::prefixPhoneToHost(), counter);
    return rec ? base::base64Encode(*rec) + "\n" : QByteArray();
  }
  // Where both directions' record counters stand on the phone's side.
  void setCounters(uint64_t out, uint64_t in) { out_ = out, in_ = in; }
  uint64_t counterOut() const { return out_; }
  uint64_t counterIn() const { return in_; }

  // Opens a whole session: hello, "hi", ql.conf, "ql.ok".
  void openSession(const QByteArray& hostSpk) {
    writeRaw(helloLine());
    const QJsonObject hi = QJsonDocument::fromJson(readLine()).object();
    ASSERT_TRUE(takeHi(hi, hostSpk)) << hi["t"].toString().toStdString();
    writeRaw(confLine());
    ASSERT_EQ(QJsonDocument::fromJson(readLine()).object()["t"].toString(), QStringLiteral("ql.ok"));
  }

  // The next line from the host, or an empty array after about `ms` milliseconds.
  QByteArray readLine(int ms = 1000) {
    for (int i = 0; i < ms / 20 && !sock.canReadLine(); ++i) {
      pump_();
      sock.waitForReadyRead(20);
    }
    return sock.canReadLine() ? sock.readLine().chopped(1) : QByteArray();
  }
  // The next sealed record, opened; empty when none came. A record that does not open fails the test.
  QJsonObject readSealed(int ms = 1000) {
    const QByteArray line = readLine(ms);
    if (line.isEmpty()) return {};
    auto rec = base::base64DecodeStrict(line);
    EXPECT_TRUE(rec) << "not base64: " << line.toStdString();
    if (!rec) return {};
    auto plain = QL1::open(*rec, keys_.hostToPhone, QL1::prefixHostToPhone(), in_);
    EXPECT_TRUE(plain) << "record " << in_ << " did not open";
    if (!plain) return {};
    ++in_;
    return QJsonDocument::fromJson(*plain).object();
  }
  // The sealed records up to the first of type `t` (which is returned); empty when it never came.
  QJsonObject readSealedUntil(const QString& t, int ms = 1000) {
    for (QJsonObject o; !(o = readSealed(ms)).isEmpty();) {
      if (o["t"].toString() == t) return o;
    }
    return {};
  }
  bool closedByHost(int ms = 1000) {
    for (int i = 0; i < ms / 20 && sock.state() == QAbstractSocket::ConnectedState; ++i) {
      pump_();
      sock.waitForReadyRead(20);
    }
    return sock.state() != QAbstractSocket::ConnectedState;
  }

  QTcpSocket sock;

 private:
  QString dev_;
  Pump pump_;
  QL1::PrivateKey stat_ = *QL1::PrivateKey::generate();
  QL1::PrivateKey eph_ = *QL1::PrivateKey::generate();
  QByteArray nonce_;
  QL1::SessionKeys keys_;
  uint64_t in_ = 0, out_ = 0;
};

// The phone's side of pairing, from the channel primitives alone.
struct PairingPhone {
  QString dev = QStringLiteral("phone-p");
  QString name = QStringLiteral("Pia's phone");
  QL1::PrivateKey stat = *QL1::PrivateKey::generate();
  QL1::PrivateKey eph;

  QByteArray beginLine() {
    eph = *QL1::PrivateKey::generate();
    return LoopbackPhone::json({{"t", "pair.begin"},
                                {"dev", dev},
                                {"spk", LoopbackPhone::b64(stat.publicKey().spki())},
                                {"epk", LoopbackPhone::b64(eph.publicKey().spki())},
                                {"name", name},
                                {"plat", "android"}}) +
           "\n";
  }
  QByteArray confLine(const QJsonObject& hi, const QString& code) const {
    const QByteArray hostSpk = LoopbackPhone::unb64(hi["spk"]);
    const QByteArray epkHost = LoopbackPhone::unb64(hi["epk"]);
    const auto z = QL1::ecdh(eph, *QL1::publicKey(epkHost));
    const auto macs = QL1::pairing(dev, hi["hid"].toString(), stat.publicKey().spki(), hostSpk, eph.publicKey().spki(),
                                   epkHost, name, hi["name"].toString(), *z, *QL1::codeBytes(code));
    return LoopbackPhone::json({{"t", "pair.conf"}, {"mac", LoopbackPhone::b64(macs->macPhone)}}) + "\n";
  }
};
