// Who holds the live place while no session is open, through a real server on loopback with the manual
// clock: a connection gets 15 s to open its session (a pairing, which waits for a person, more); a connection that has said nothing never pushes aside
// one whose handshake is under way, it waits (bounded, and no longer than 15 s); a phone that speaks takes
// the place of a silent one at once.
#include <functional>
#include <memory>
#include <vector>

#include "protocol/pairing_code.h"
#include "server/loopback_phone.h"
#include "support/server_fixture.h"

namespace {

const QString kTimedOut = QStringLiteral("QL1: a connection did not open its session within 15 s — closing it");

class LivePlaceTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    identity = std::make_unique<Identity>(home.file("store"));
    Identity::setSharedForTesting(identity.get());
    first.rememberIn(*identity);
    second.rememberIn(*identity);
    server = std::make_unique<Server>(*desktop, localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    port = *server->state().listenPort();
  }
  void TearDown() override {
    bare.clear();
    server.reset();
    pump();
    PairingCode::shared().burn(QStringLiteral("test over"));
    PairedDevices::shared().setList({});  // a pairing here refreshed the process-wide list
    Identity::setSharedForTesting(nullptr);
    ServerFixture::TearDown();
  }
  // A connection that never says a word (or closes at once).
  LoopbackPhone& bareConnection(bool closeAtOnce = false) {
    bare.push_back(std::make_unique<LoopbackPhone>(QStringLiteral("bare"), [this] { pump(); }));
    EXPECT_TRUE(bare.back()->connectTo(port));
    if (closeAtOnce) bare.back()->sock.abort();
    settle();
    return *bare.back();
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      pump();
      QTcpSocket().waitForReadyRead(5);
    }
  }
  QJsonObject read(LoopbackPhone& p, int ms = 1000) { return QJsonDocument::fromJson(p.readLine(ms)).object(); }
  // `p` connects and begins a pairing as `phone`; the host answers "pair.hi", kept in `hi` if asked for.
  void beginPairing(LoopbackPhone& p, PairingPhone& phone, QJsonObject* hi = nullptr) {
    ASSERT_TRUE(p.connectTo(port));
    p.writeRaw(phone.beginLine());
    const QJsonObject answer = read(p);
    ASSERT_EQ(answer["t"].toString(), QStringLiteral("pair.hi"));
    if (hi) *hi = answer;
  }
  // The rest of a session handshake after "hi": ql.conf, "ql.ok", and the first sealed record.
  void confirm(LoopbackPhone& p, const QJsonObject& hi) {
    ASSERT_TRUE(p.takeHi(hi, identity->publicKeyDER())) << hi["t"].toString().toStdString();
    p.writeRaw(p.confLine());
    ASSERT_EQ(read(p)["t"].toString(), QStringLiteral("ql.ok"));
    ASSERT_EQ(p.readSealed()["t"].toString(), QStringLiteral("perms"));
  }

  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
  quint16 port = 0;
  LoopbackPhone first{QStringLiteral("phone-1"), [this] { pump(); }};
  LoopbackPhone second{QStringLiteral("phone-2"), [this] { pump(); }};
  std::vector<std::unique_ptr<LoopbackPhone>> bare;
};

TEST_F(LivePlaceTest, AConnectionThatDoesNotOpenItsSessionIsClosedAfterFifteenSeconds) {
  PairingPhone pairing;
  constexpr double kSaysAt = 5;
  const struct {
    const char* name;
    QByteArray line;  // what it says first, kSaysAt seconds after it connected, if anything
    double closedAt;  // seconds after it connected
    double every;     // it says the same again this often until it is closed; 0: once
  } cases[] = {
      {"says nothing", {}, PhoneLink::kProbationSeconds, 0},
      {"not JSON", "hello there\n", PhoneLink::kProbationSeconds, 0},
      {"hello without channel fields", LoopbackPhone::json({{"t", "hello"}, {"name", "x"}, {"v", 2}}) + "\n",
       PhoneLink::kProbationSeconds, 0},
      {"mid-session handshake", first.helloLine(), PhoneLink::kProbationSeconds, 0},
      // A person reads the code and types it: the pairing's own time counts from its start.
      {"mid-pairing", pairing.beginLine(), kSaysAt + PhoneLink::kPairingSeconds, 0},
      // A repeat re-arms nothing: the time still counts from the first "pair.begin".
      {"pairing begun again and again", pairing.beginLine(), kSaysAt + PhoneLink::kPairingSeconds, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPhone p(QStringLiteral("conn"), [this] { pump(); });
    ASSERT_TRUE(p.connectTo(port));
    settle();
    clock.clock.advanceSeconds(kSaysAt);
    if (!c.line.isEmpty()) p.writeRaw(c.line);
    settle();
    double at = kSaysAt;
    for (; c.every > 0 && at + c.every < c.closedAt; at += c.every) {
      clock.clock.advanceSeconds(c.every);
      p.writeRaw(c.line);
      settle();
    }
    clock.clock.advanceSeconds(c.closedAt - at - 0.1);
    EXPECT_FALSE(p.closedByHost(100));
    EXPECT_NE(server->link().liveConnection(), 0u);
    clock.clock.advanceSeconds(0.1);
    EXPECT_TRUE(p.closedByHost());
    settle();
    EXPECT_EQ(server->link().liveConnection(), 0u);
  }
  EXPECT_EQ(log().count(kTimedOut), int(std::size(cases)) - 2);
  EXPECT_EQ(log().count(QStringLiteral("QL1: a connection did not open its session within 120 s — closing it")), 2);
}

TEST_F(LivePlaceTest, BareNewcomersDoNotDisplaceAHandshakeUnderWay) {
  // Pairing: the code is shown after pair.begin; bare connections arrive while the user types it.
  {
    LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
    PairingPhone phone;
    QJsonObject hi;
    ASSERT_NO_FATAL_FAILURE(beginPairing(sock, phone, &hi));
    pump();
    const auto code = PairingCode::box().live();
    ASSERT_TRUE(code);
    const quint64 live = server->link().liveConnection();
    for (int i = 0; i < 6; ++i) bareConnection(i % 2 == 1);
    EXPECT_EQ(server->link().liveConnection(), live);
    sock.writeRaw(phone.confLine(hi, *code));
    EXPECT_EQ(read(sock)["t"].toString(), QStringLiteral("pair.ok"));
    EXPECT_FALSE(sock.closedByHost(100));
  }
  settle();
  bare.clear();
  settle();
  // A remembered phone between its hello and its ql.conf.
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  const QJsonObject hi = read(first);
  const quint64 live = server->link().liveConnection();
  for (int i = 0; i < 6; ++i) bareConnection(i % 2 == 1);
  EXPECT_EQ(server->link().liveConnection(), live);
  confirm(first, hi);
  first.writeRaw(first.sealedLine({{"t", "ping"}}));
  EXPECT_EQ(first.readSealedUntil(QStringLiteral("pong"))["t"].toString(), QStringLiteral("pong"));
  EXPECT_EQ(server->link().liveConnection(), live);
  EXPECT_FALSE(log().contains(kTimedOut));
}

TEST_F(LivePlaceTest, AStrangersWordsThatBeginNoHandshakeTakeNoPlace) {
  // The live connection has just paired: between "pair.ok" and its hello no handshake is under way.
  LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
  PairingPhone phone;
  QJsonObject hi;
  ASSERT_NO_FATAL_FAILURE(beginPairing(sock, phone, &hi));
  pump();
  sock.writeRaw(phone.confLine(hi, *PairingCode::box().live()));
  ASSERT_EQ(read(sock)["t"].toString(), QStringLiteral("pair.ok"));
  const quint64 live = server->link().liveConnection();
  const QByteArray words[] = {
      "hello there\n",
      LoopbackPhone::json({{"t", "ping"}}) + "\n",
      LoopbackPhone::json({{"t", "hello"}, {"name", "x"}, {"v", 2}}) + "\n",
      LoopbackPhone::json({{"t", "ql.conf"}, {"mac", "AAAA"}}) + "\n",
  };
  for (const QByteArray& w : words) {
    SCOPED_TRACE(w.toStdString());
    LoopbackPhone& stranger = bareConnection();
    stranger.writeRaw(w);
    settle();
    EXPECT_TRUE(stranger.readLine(100).isEmpty()) << "nothing is answered while it waits";
    EXPECT_EQ(server->link().liveConnection(), live);
    EXPECT_FALSE(sock.closedByHost(50));
  }
}

TEST_F(LivePlaceTest, APhoneTakesThePlaceOfASilentConnectionAtOnce) {
  LoopbackPhone& silent = bareConnection();
  const quint64 before = server->link().liveConnection();
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  confirm(first, read(first));
  EXPECT_NE(server->link().liveConnection(), before);
  EXPECT_TRUE(silent.closedByHost());
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-1"));
}

TEST_F(LivePlaceTest, AnAnswerMadeForTheLastConnectionNeverReachesTheOneThatTookItsPlace) {
  // A stranger's legacy hello is answered (posted) just before a phone that begins its session takes the place
  // in the same turn of the loop: the phone's first line must be its own "hi".
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    LoopbackPhone& stranger = bareConnection();
    ASSERT_TRUE(first.connectTo(port));
    settle();
    stranger.writeRaw(LoopbackPhone::json({{"t", "hello"}, {"name", "stranger"}, {"v", 2}}) + "\n");
    first.writeRaw(first.helloLine());
    const QJsonObject hi = read(first);
    ASSERT_EQ(hi["t"].toString(), QStringLiteral("hi"));
    EXPECT_TRUE(hi.contains("epk")) << "a legacy answer reached the phone";
    first.sock.abort();
    bare.clear();
    settle();
  }
}

TEST_F(LivePlaceTest, APhoneWhoseEarlierConnectionIsStuckGetsThroughWithinFifteenSeconds) {
  // The earlier connection said its hello and then went quiet (the phone lost it mid-handshake).
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  ASSERT_EQ(read(first)["t"].toString(), QStringLiteral("hi"));
  clock.clock.advanceSeconds(5);
  ASSERT_TRUE(second.connectTo(port));
  second.writeRaw(second.helloLine());
  EXPECT_TRUE(second.readLine(200).isEmpty()) << "it waits for the place";
  EXPECT_FALSE(first.closedByHost(50)) << "a newcomer that has not authenticated closes nobody";
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 5);
  EXPECT_TRUE(first.closedByHost());
  // Its hello is answered as soon as it has the place; its own 15 s start there.
  const QJsonObject hi = read(second);
  ASSERT_EQ(hi["t"].toString(), QStringLiteral("hi"));
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 0.1);
  confirm(second, hi);
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-2"));
  clock.clock.advanceSeconds(60);
  second.writeRaw(second.sealedLine({{"t", "ping"}}));
  EXPECT_EQ(second.readSealedUntil(QStringLiteral("pong"))["t"].toString(), QStringLiteral("pong"));
}

TEST_F(LivePlaceTest, APersonHasTimeToTypeTheCodeAndARetryingPhoneStillGetsThrough) {
  // A slow person: silent newcomers keep coming while the code is read and typed, long past 15 s.
  {
    LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
    PairingPhone phone;
    QJsonObject hi;
    ASSERT_NO_FATAL_FAILURE(beginPairing(sock, phone, &hi));
    pump();
    const quint64 live = server->link().liveConnection();
    for (int i = 0; i < 8; ++i) {
      bareConnection(i % 2 == 1);
      clock.clock.advanceSeconds(10);
    }
    EXPECT_EQ(server->link().liveConnection(), live);
    sock.writeRaw(phone.confLine(hi, *PairingCode::box().live()));
    EXPECT_EQ(read(sock)["t"].toString(), QStringLiteral("pair.ok"));
  }
  settle();
  bare.clear();
  settle();
  EXPECT_EQ(server->link().liveConnection(), 0u);

  // A pairing left behind (the phone lost that connection): the phone's new session gets the place once the
  // pairing has held it 15 s, and not before.
  LoopbackPhone stale(QStringLiteral("stale"), [this] { pump(); });
  PairingPhone other;
  ASSERT_NO_FATAL_FAILURE(beginPairing(stale, other));
  clock.clock.advanceSeconds(5);
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  EXPECT_TRUE(first.readLine(200).isEmpty()) << "it waits while the pairing is young";
  EXPECT_FALSE(stale.closedByHost(50));
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 5);
  EXPECT_TRUE(stale.closedByHost());
  confirm(first, read(first));
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-1"));
}

TEST_F(LivePlaceTest, WaitingIsBoundedAndTimed) {
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  ASSERT_EQ(read(first)["t"].toString(), QStringLiteral("hi"));
  clock.clock.advanceSeconds(2);
  std::vector<LoopbackPhone*> waiting;
  for (int i = 0; i < PhoneLink::kMaxWaiting + 1; ++i) waiting.push_back(&bareConnection());
  EXPECT_TRUE(waiting.front()->closedByHost()) << "the oldest gives way";
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->closedByHost(50)) << i;
  EXPECT_FALSE(first.closedByHost(50));

  // The phone's 15 s are over: the oldest waiting connection takes the place, and gets 15 s of its own.
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 2);
  EXPECT_TRUE(first.closedByHost());
  settle();
  EXPECT_NE(server->link().liveConnection(), 0u);
  // The others have waited 15 s: they go.
  clock.clock.advanceSeconds(2);
  settle();
  for (size_t i = 2; i < waiting.size(); ++i) EXPECT_TRUE(waiting[i]->closedByHost()) << i;
  EXPECT_FALSE(waiting[1]->closedByHost(50));
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 2);
  EXPECT_TRUE(waiting[1]->closedByHost());
  settle();
  EXPECT_EQ(server->link().liveConnection(), 0u);
}

TEST_F(LivePlaceTest, APairingGivesWayOnlyToItsOwnPhoneOrAPairedPhoneAndNotInItsFirstFifteenSeconds) {
  PairingPhone pairing;
  PairingPhone sameDeviceOtherKey;  // the same device id as the pairing phone, another key
  PairingPhone otherDevice;
  otherDevice.dev = QStringLiteral("phone-o");
  LoopbackPhone unknown(QStringLiteral("phone-x"), [this] { pump(); });  // never paired
  const struct {
    const char* name;
    std::function<QByteArray()> line;  // the newcomer's first line
    bool takes;                        // whether it takes the place once the pairing's first 15 s are over
  } cases[] = {
      {"the same phone trying again", [&] { return PairingPhone(pairing).beginLine(); }, true},
      {"a paired phone's hello", [&] { return first.helloLine(); }, true},
      {"another phone's pair.begin", [&] { return otherDevice.beginLine(); }, false},
      {"the device id alone", [&] { return sameDeviceOtherKey.beginLine(); }, false},
      {"an unpaired phone's hello", [&] { return unknown.helloLine(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPhone live(QStringLiteral("pairing"), [this] { pump(); });
    ASSERT_NO_FATAL_FAILURE(beginPairing(live, pairing));
    const quint64 held = server->link().liveConnection();
    // The pairing phone begins again on the same connection: its 15 s still count from the first.
    clock.clock.advanceSeconds(3);
    live.writeRaw(pairing.beginLine());
    ASSERT_EQ(read(live)["t"].toString(), QStringLiteral("pair.hi"));
    clock.clock.advanceSeconds(2);
    LoopbackPhone newcomer(QStringLiteral("newcomer"), [this] { pump(); });
    ASSERT_TRUE(newcomer.connectTo(port));
    newcomer.writeRaw(c.line());
    settle();
    EXPECT_TRUE(newcomer.readLine(100).isEmpty()) << "it waits";
    clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 5 - 0.1);
    settle();
    EXPECT_EQ(server->link().liveConnection(), held) << "nobody takes the place in the pairing's first 15 s";
    clock.clock.advanceSeconds(0.1);
    settle();
    if (c.takes) {
      EXPECT_NE(server->link().liveConnection(), held);
      EXPECT_TRUE(live.closedByHost());
      const QString answer = read(newcomer)["t"].toString();
      EXPECT_TRUE(answer == QLatin1String("pair.hi") || answer == QLatin1String("hi")) << answer.toStdString();
    } else {
      // It keeps waiting until its own 15 s are over, and then it goes; the pairing stays.
      clock.clock.advanceSeconds(5);
      settle();
      EXPECT_TRUE(newcomer.closedByHost());
      EXPECT_EQ(server->link().liveConnection(), held);
      EXPECT_FALSE(live.closedByHost(50));
    }
    live.sock.abort();
    newcomer.sock.abort();
    settle();
    EXPECT_EQ(server->link().liveConnection(), 0u);
  }
}

TEST_F(LivePlaceTest, PairingsThatComeAndGoUseTheCodeShownAndShowItOnce) {
  int shown = 0;
  QObject::connect(&server->state(), &HostState::pairingBegan, [&shown] { ++shown; });
  std::optional<QString> code;
  // Strangers, each on a fresh connection that begins a pairing and leaves.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    LoopbackPhone s(QStringLiteral("stranger"), [this] { pump(); });
    PairingPhone p;
    p.dev = QStringLiteral("stranger-%1").arg(i);
    ASSERT_NO_FATAL_FAILURE(beginPairing(s, p));
    settle();
    if (!code) code = PairingCode::shared().code();
    ASSERT_TRUE(code);
    EXPECT_EQ(PairingCode::box().live(), code);
    EXPECT_EQ(PairingCode::shared().code(), code) << "the window still shows the first code";
    s.sock.abort();
    settle();
    clock.clock.advanceSeconds(2);
  }
  EXPECT_EQ(shown, 1);
  // The person types the code they see.
  LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
  PairingPhone phone;
  QJsonObject hi;
  ASSERT_NO_FATAL_FAILURE(beginPairing(sock, phone, &hi));
  sock.writeRaw(phone.confLine(hi, *code));
  EXPECT_EQ(read(sock)["t"].toString(), QStringLiteral("pair.ok"));
  EXPECT_EQ(shown, 1);
}

TEST_F(LivePlaceTest, AFullWaitingTableKeepsThoseWhoBeganAHandshakeAndAPairedPhoneGetsItsTurn) {
  LoopbackPhone live(QStringLiteral("pairing"), [this] { pump(); });
  PairingPhone pairing;
  ASSERT_NO_FATAL_FAILURE(beginPairing(live, pairing));
  const quint64 held = server->link().liveConnection();
  // Strangers who begin pairings of their own fill the table.
  std::vector<LoopbackPhone*> strangers;
  for (int i = 0; i < PhoneLink::kMaxWaiting; ++i) {
    LoopbackPhone& s = bareConnection();
    PairingPhone p;
    p.dev = QStringLiteral("stranger-%1").arg(i);
    s.writeRaw(p.beginLine());
    settle();
    strangers.push_back(&s);
  }
  // A newcomer that says nothing is the one that goes; so is another stranger's pairing.
  LoopbackPhone& silent = bareConnection();
  EXPECT_TRUE(silent.closedByHost());
  // Its pair.begin is there before the host has read a byte of it.
  LoopbackPhone late(QStringLiteral("late"), [this] { pump(); });
  ASSERT_TRUE(late.connectTo(port));
  PairingPhone latePhone;
  late.writeRaw(latePhone.beginLine());
  settle();
  EXPECT_TRUE(late.closedByHost());
  for (size_t i = 0; i < strangers.size(); ++i) EXPECT_FALSE(strangers[i]->closedByHost(50)) << i;
  // A paired phone's hello takes a place (from the newest stranger), and the live place once the pairing's
  // first 15 s are over.
  clock.clock.advanceSeconds(5);
  ASSERT_TRUE(first.connectTo(port));
  first.writeRaw(first.helloLine());
  settle();
  EXPECT_TRUE(strangers.back()->closedByHost());
  EXPECT_FALSE(first.closedByHost(50));
  clock.clock.advanceSeconds(PhoneLink::kProbationSeconds - 5);
  settle();
  EXPECT_NE(server->link().liveConnection(), held);
  EXPECT_TRUE(live.closedByHost());
  confirm(first, read(first));
  EXPECT_EQ(server->state().clientName(), QStringLiteral("phone-1"));
}

TEST_F(LivePlaceTest, TheAnswerThatEndsAHandshakeGoesOutBeforeAWaitingStrangerTakesThePlace) {
  const struct {
    const char* name;
    bool rightCode;
    const char* answer;
  } cases[] = {
      {"paired", true, "pair.ok"},
      {"wrong code", false, "pair.no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
    PairingPhone phone;
    phone.dev = QStringLiteral("phone-%1").arg(c.name);
    QJsonObject hi;
    ASSERT_NO_FATAL_FAILURE(beginPairing(sock, phone, &hi));
    pump();
    LoopbackPhone& stranger = bareConnection();
    PairingPhone other;
    other.dev = QStringLiteral("stranger");
    stranger.writeRaw(other.beginLine());
    settle();
    QString code = *PairingCode::box().live();
    if (!c.rightCode) code[0] = code[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    sock.writeRaw(phone.confLine(hi, code));
    EXPECT_EQ(read(sock)["t"].toString(), QString::fromUtf8(c.answer));
    // Its pairing is over: the stranger who waits may have the place now.
    EXPECT_TRUE(sock.closedByHost());
    EXPECT_EQ(read(stranger)["t"].toString(), QStringLiteral("pair.hi"));
    stranger.sock.abort();
    settle();
  }
}

}  // namespace
