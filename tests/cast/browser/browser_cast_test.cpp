// The browser cast's orchestration against a real receiver server on a loopback address: the phone's
// errors, the ready message and its URL, viewers moving the session, and the old server's grace.
#include "cast/browser/browser_cast.h"

#include <QJsonArray>

#include "cast/cast_fakes.h"
#include "receiver_client.h"

namespace {

// The fixture is itself the cast's owner, so each call the cast makes to its owner lands in a
// field that a test can set beforehand or read afterwards.
class BrowserCastTest : public ReceiverFixture, public CastOwner {
 protected:
  // The cast's owner: the phone on connection `live`.
  ConnectionId liveConnection() const override { return live; }
  // The recipient is kept with the message, because a refusal must reach the asking phone while no
  // cast owner is set.
  void send(const QJsonObject& m, ConnectionId to) override { toPhone.push_back({to, m}); }
  ConnectionId castOwner() const override { return sessionOwner; }
  void setCastOwner(ConnectionId owner) override { sessionOwner = owner; }
  void setLastEvent(const QString& e) override { lastEvent = e; }
  QString computerName() const override { return QStringLiteral("Den"); }
  bool refreshScreenRecording() override { return screenGranted; }
  std::optional<QString> lanAddress() const override { return lan; }

  void SetUp() override {
    ReceiverFixture::SetUp();
    // Frames from the session name no recipient, so they are filed under whoever owns the cast at
    // that moment.
    session.onFrame = [this](const QJsonObject& m) { toPhone.push_back({sessionOwner, m}); };
    BrowserCast::Parts h;
    h.makeQueue = testServerQueue;
    // A fixed size, so the cast does not depend on the screen of the machine running the test.
    h.mainDisplaySize = [] { return std::optional<QSize>(QSize(1920, 1080)); };
    cast = std::make_unique<BrowserCast>(session, *this, *desktop, std::move(h));
    lan = ip;
  }
  void TearDown() override {
    // The cast refers to the session, the desktop and this fixture, so it goes first, while all of
    // them and the base fixture are still intact.
    cast.reset();
    ReceiverFixture::TearDown();
  }
  std::vector<QJsonObject> sent(const char* type) const {
    std::vector<QJsonObject> out;
    for (const auto& [to, m] : toPhone) {
      if (m.value("t").toString() == QLatin1String(type)) out.push_back(m);
    }
    return out;
  }
  quint16 portOf(const QString& url) const { return quint16(url.section(':', 2).section('/', 0, 0).toUInt()); }

  std::unique_ptr<platform::Desktop> desktop = fakes::desktop();
  CastSession session{*desktop};
  std::unique_ptr<BrowserCast> cast;
  bool screenGranted = true;
  std::optional<QString> lan;
  // The two start out different, so an owner of 7 later can only come from the cast calling
  // setCastOwner.
  quint64 live = 7, sessionOwner = 0;
  QString lastEvent;
  std::vector<std::pair<quint64, QJsonObject>> toPhone;
};

TEST_F(BrowserCastTest, RefusalsGoToThePhoneThatAsked) {
  struct Case {
    bool granted;
    std::optional<QString> lan;
    const char* code;
    const char* msg;
  } cases[] = {
      {false, QStringLiteral("127.0.0.1"), "noperm",
       "Screen Recording is off — turn it on for Quillora Host in System Settings, then try again."},
      {true, std::nullopt, "unreachable",
       "Your computer isn't on a local network a browser can reach — connect it to Wi-Fi/Ethernet."},
      // An address no interface holds: every bind fails.
      {true, QStringLiteral("192.0.2.1"), "unreachable",
       "Your computer isn't on a local network a browser can reach — connect it to Wi-Fi/Ethernet."},
  };
  for (const Case& c : cases) {
    // One cast and one session serve all the cases, so each refusal must leave them fit for the
    // next start. Clearing the list lets the size check count this case's messages alone.
    toPhone.clear();
    screenGranted = c.granted;
    lan = c.lan;
    cast->startBrowserCast(QStringLiteral("r9"), true, QStringLiteral("auto"));
    advance(1.2);
    // Exactly one message: a refused start must not send a status or a ready message besides the
    // error.
    ASSERT_EQ(toPhone.size(), 1u) << c.code;
    EXPECT_EQ(toPhone[0].first, 7u);
    EXPECT_EQ(toPhone[0].second,
              (QJsonObject{{"t", "cast.err"}, {"rid", "r9"}, {"code", c.code}, {"msg", QString::fromUtf8(c.msg)}}));
    EXPECT_TRUE(session.isIdle());
    EXPECT_FALSE(cast->receiver());
    // The event is recorded even though the start was refused.
    EXPECT_EQ(lastEvent, QStringLiteral("cast start (browser)"));
  }
}

TEST_F(BrowserCastTest, ReadyThenViewersMoveTheSessionAndStopLeavesAGrace) {
  cast->startBrowserCast(QStringLiteral("r1"), true, QStringLiteral("auto"));
  // The server listens on a real socket, so the test pumps until the message arrives and does not
  // assume it is there at once.
  ASSERT_TRUE(pumpUntil([&] { return !sent("cast.ready").empty(); }));
  EXPECT_EQ(sessionOwner, 7u);
  const QJsonObject ready = sent("cast.ready")[0];
  const QString token = ready.value("token").toString();
  const QJsonObject stream = ready.value("stream").toObject();
  const QString url = stream.value("url").toString();
  const QString code = stream.value("code").toString();
  EXPECT_EQ(token.size(), 43);
  // The port is read from the URL itself, so this checks the address, the path and the token, but
  // not which port was chosen.
  EXPECT_EQ(url, QStringLiteral("http://%1:%2/c/%3").arg(ip).arg(portOf(url)).arg(token));
  // The code must not be given away in the link. The token is removed first, and the port left
  // out, because either could contain the same characters by chance.
  EXPECT_FALSE(url.mid(url.indexOf(QStringLiteral("/c/"))).remove(token).contains(code));
  EXPECT_EQ(sent("cast.status").back().value("stage").toString(), QStringLiteral("waiting_viewer"));

  RawClient viewer(ip, portOf(url));
  viewer.send("GET /c/" + token.toUtf8() + "/stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(pumpUntil([&] { return session.state().kind == CastSession::StateKind::casting; }));
  EXPECT_EQ(sent("cast.status").back().value("viewers").toInt(), 1);
  viewer.close();
  // Losing the last viewer takes the session back to waiting and does not end it.
  ASSERT_TRUE(pumpUntil([&] { return session.state().kind == CastSession::StateKind::starting; }));
  EXPECT_EQ(sent("cast.status").back().value("viewers").toInt(), 0);

  // Keeps the server at hand past the stop, both to compare it with the one in grace and to call
  // it late.
  auto old = cast->receiver();
  session.stop();
  pump();
  EXPECT_FALSE(cast->receiver());
  EXPECT_EQ(cast->gracingReceiver(), old);
  EXPECT_FALSE(session.browserFPS);
  // A count that arrives after the stop changes nothing and sends nothing.
  const size_t before = toPhone.size();
  old->onViewersChanged(2);
  pump();
  EXPECT_EQ(toPhone.size(), before);
  EXPECT_TRUE(session.isIdle());
  // The test's own reference has to go, or the server would stay alive whatever the cast did. The
  // weak pointer then tells whether the cast has let go of it.
  std::weak_ptr<CastHTTPServer> oldWeak = old;
  old.reset();

  // The next browser cast closes the old server at once, grace or not.
  EXPECT_TRUE(RawClient(ip, portOf(url)).connected());
  cast->startBrowserCast(QStringLiteral("r2"), false, QStringLiteral("auto"));
  pump();
  EXPECT_FALSE(cast->gracingReceiver());
  EXPECT_TRUE(oldWeak.expired());
  // The list was not cleared, so the first cast's ready message still counts and the new one is at
  // index 1.
  ASSERT_TRUE(pumpUntil([&] { return sent("cast.ready").size() == 2; }));
  const QString url2 = sent("cast.ready")[1].value("stream").toObject().value("url").toString();
  // The port may be the same, so it is the fresh token that makes the old link differ from the new
  // one.
  EXPECT_NE(url2, url);
  // Its port was free again at once, well inside the old server's grace.
  EXPECT_EQ(portOf(url2), portOf(url));
}

}  // namespace
