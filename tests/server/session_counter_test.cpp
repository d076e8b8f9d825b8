// The end of the record counter range, driven through a real loopback connection: a phone that has used
// every counter value of a direction is closed, never answered with a repeated nonce.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "base/base64.h"
#include "protocol/identity.h"
#include "protocol/ql1.h"
#include "support/server_fixture.h"

namespace {

QString b64(QByteArrayView b) { return QString::fromLatin1(base::base64Encode(b)); }
QByteArray unb64(const QJsonValue& v) { return base::base64DecodeStrict(v.toString().toLatin1()).value_or(QByteArray()); }
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

constexpr uint64_t kLast = QL1::kCounterLimit - 1;

class SessionCounterTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    identity = std::make_unique<Identity>(home.file("store"));
    Identity::setSharedForTesting(identity.get());
    identity->remember({dev, b64(stat.publicKey().spki()), QStringLiteral("Pixel"), QStringLiteral("android"),
                        QDateTime::currentDateTimeUtc(), std::nullopt});
  }
  void TearDown() override {
    server.reset();
    Identity::setSharedForTesting(nullptr);
    ServerFixture::TearDown();
  }
  // The next line from the host, or an empty array after about a second.
  QByteArray readLine() {
    for (int i = 0; i < 50 && !sock.canReadLine(); ++i) {
      pump();
      sock.waitForReadyRead(20);
    }
    return sock.canReadLine() ? sock.readLine().chopped(1) : QByteArray();
  }
  bool closedByHost() {
    for (int i = 0; i < 50 && sock.state() == QAbstractSocket::ConnectedState; ++i) {
      pump();
      sock.waitForReadyRead(20);
    }
    return sock.state() != QAbstractSocket::ConnectedState;
  }
  void sendSealed(const QJsonObject& o) {
    auto rec = QL1::seal(json(o), keys.phoneToHost, QL1::prefixPhoneToHost(), phoneOut);
    ASSERT_TRUE(rec) << "the phone's own counter is exhausted";
    ++phoneOut;
    sock.write(base::base64Encode(*rec) + "\n");
    sock.flush();
  }
  // The next `count` sealed records from the host, opened in order (fewer when the host sends no more).
  std::vector<QJsonObject> readSealed(int count) {
    std::vector<QJsonObject> out;
    for (QByteArray line; int(out.size()) < count && !(line = readLine()).isEmpty();) {
      auto rec = base::base64DecodeStrict(line);
      EXPECT_TRUE(rec);
      auto plain = QL1::open(rec.value_or(QByteArray()), keys.hostToPhone, QL1::prefixHostToPhone(), phoneIn);
      EXPECT_TRUE(plain) << "record " << phoneIn << " did not open";
      if (!plain) break;
      ++phoneIn;
      out.push_back(QJsonDocument::fromJson(*plain).object());
    }
    return out;
  }

  // Connects a remembered phone and opens a session: hello with channel fields, then ql.conf.
  void openSession() {
    server = std::make_unique<Server>(localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    sock.connectToHost(QHostAddress::LocalHost, *server->state().listenPort());
    ASSERT_TRUE(sock.waitForConnected(2000));

    const QL1::PrivateKey eph = *QL1::PrivateKey::generate();
    const QByteArray nonce = *QL1::randomBytes(16);
    const QByteArray spk = stat.publicKey().spki();
    sock.write(json({{"t", "hello"}, {"name", "Pixel"}, {"v", 2}, {"ql", 1},
                     {"tag", b64(*QL1::deviceTag(nonce, spk))}, {"n", b64(nonce)},
                     {"epk", b64(eph.publicKey().spki())}}) + "\n");
    sock.flush();
    const QJsonObject hi = QJsonDocument::fromJson(readLine()).object();
    ASSERT_EQ(hi["t"].toString(), QStringLiteral("hi"));
    const QByteArray hostSpk = identity->publicKeyDER();
    const QByteArray epkHost = unb64(hi["epk"]);
    const auto hostEph = *QL1::publicKey(epkHost);
    keys = *QL1::session(dev, hi["hid"].toString(), spk, hostSpk, eph.publicKey().spki(), epkHost, nonce,
                         unb64(hi["n"]), *QL1::ecdh(eph, hostEph), *QL1::ecdh(eph, *QL1::publicKey(hostSpk)),
                         *QL1::ecdh(stat, hostEph));
    sock.write(json({{"t", "ql.conf"}, {"mac", b64(keys.macPhone)}}) + "\n");
    sock.flush();
    const QJsonObject ok = QJsonDocument::fromJson(readLine()).object();
    ASSERT_EQ(ok["t"].toString(), QStringLiteral("ql.ok"));
    ASSERT_EQ(server->link().phase(), QL1Session::Phase::open);
    const auto first = readSealed(1);  // the permission list, unasked, as the first sealed record
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]["t"].toString(), QStringLiteral("perms"));
  }

  // Both sides jump to the given counters.
  void jump(uint64_t in, uint64_t out) {
    server->link().setSessionCountersForTesting(in, out);
    phoneOut = in;
    phoneIn = out;
  }

  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
  QTcpSocket sock;
  const QString dev = QStringLiteral("phone-1");
  const QL1::PrivateKey stat = *QL1::PrivateKey::generate();
  QL1::SessionKeys keys;
  uint64_t phoneOut = 0;
  uint64_t phoneIn = 0;
};

TEST_F(SessionCounterTest, EndOfTheCounterRangeClosesTheConnection) {
  struct Case {
    const char* name;
    uint64_t in, out;
    int pongs;            // pings answered before the host gives up
    const char* logLine;  // what the host says when it closes
  };
  const Case cases[] = {
      // The phone's last record (counter 2^32-1) still opens; the next one cannot.
      {"receive range ends", kLast - 1, kLast - 5, 2, "QL1: sealed line failed to open — closing"},
      // The host's last record still seals; it cannot answer the next ping.
      {"send range ends", kLast - 5, kLast - 1, 2, "QL1: could not seal an outbound frame — closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openSession();
    jump(c.in, c.out);
    for (int i = 0; i < c.pongs; ++i) {
      sendSealed({{"t", "ping"}});
      const auto replies = readSealed(1);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0]["t"].toString(), QStringLiteral("pong"));
    }
    EXPECT_EQ(phoneIn, c.out + c.pongs);
    EXPECT_FALSE(log().contains(QString::fromUtf8(c.logLine)));

    const qint64 countersLeft = static_cast<qint64>(QL1::kCounterLimit - phoneOut);
    if (countersLeft > 0) {
      sendSealed({{"t", "ping"}});
    } else {
      // The phone cannot seal at 2^32 either: a record at its last counter again is what reaches the host.
      auto rec = QL1::seal(json({{"t", "ping"}}), keys.phoneToHost, QL1::prefixPhoneToHost(), kLast);
      sock.write(base::base64Encode(*rec) + "\n");
      sock.flush();
    }
    EXPECT_TRUE(closedByHost());
    EXPECT_TRUE(readSealed(1).empty());
    EXPECT_EQ(server->link().liveConnection(), 0u);
    EXPECT_TRUE(log().contains(QString::fromUtf8(c.logLine)));
    sock.abort();
    server.reset();
    pump();
    QFile::remove(home.file("host.log"));
    phoneOut = phoneIn = 0;
  }
}

}  // namespace
