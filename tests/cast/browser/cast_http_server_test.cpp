// The browser receiver's HTTP side over real sockets on a loopback address: every route with its status
// line, headers and body, the limits on heads, on connections and code guesses per peer address, and the
// bind retries.
#include "cast/browser/cast_http_server.h"

#include <QRegularExpression>
#include <QTcpServer>

#include <cmath>

#include "cast/browser/browser_receiver.h"
#include "receiver_client.h"
#include "support/host_log_text.h"

namespace {

struct Response {
  QByteArray status, headers, body;
};
Response split(const QByteArray& raw) {
  Response r;
  const qsizetype eol = raw.indexOf("\r\n");
  const qsizetype end = raw.indexOf("\r\n\r\n");
  r.status = raw.left(eol);
  r.headers = end < 0 ? QByteArray() : raw.mid(eol + 2, end - eol);
  r.body = end < 0 ? QByteArray() : raw.mid(end + 4);
  return r;
}
QByteArray header(const Response& r, const QByteArray& name) {
  for (const QByteArray& line : r.headers.split('\n')) {
    if (line.startsWith(name + ": ")) return line.mid(name.size() + 2).trimmed();
  }
  return {};
}

using Server = ReceiverFixture;
const QByteArray T = ReceiverFixture::kToken.toUtf8();

TEST_F(Server, RouteTable) {
  startServer();
  struct Case {
    QByteArray request, status, type, bodyHas, bodyLacks;
    bool cacheControl = true;
    bool bodySent = true;
  } cases[] = {
      {"GET /?code=0123 HTTP/1.1", "HTTP/1.1 302 Found", "", "", "", true, false},
      {"GET /?x=1&code=0123&code=9999 HTTP/1.1", "HTTP/1.1 302 Found", "", "", "", true, false},
      {"GET /?code=123 HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "didn't match", ""},
      {"GET /?code= HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "didn't match", ""},
      {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "Start Casting", "didn't match"},
      {"GET /c/WRONGTOKEN/ping HTTP/1.1", "HTTP/1.1 410 Gone", "text/html; charset=utf-8", "Cast ended", "<form"},
      {"GET /c/" + T + "x HTTP/1.1", "HTTP/1.1 410 Gone", "text/html; charset=utf-8", "Cast ended", ""},
      {"GET /c/" + T + "/x HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "not found", "", false},
      {"GET /c/" + T + "/ping/ HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "not found", "", false},
      {"GET /c/" + T + "/audio HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "not found", "", false},
      {"GET /c/" + T + "?q=1 HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "viewer page", ""},
      {"GET /c/" + T + "/ HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "viewer page", ""},
      {"GET /c/" + T + " HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "viewer page", ""},
      {"GET /c/" + T + "/ping HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "ok", ""},
      {"GET /C/" + T + " HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "not found", "", false},
      {"GET /elsewhere HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "not found", "", false},
      {"POST / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "text/plain", "no", "", false},
      {"get / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "text/plain", "no", "", false},
      {"GET", "HTTP/1.1 400 Bad Request", "text/plain", "bad", "", false},
      {"", "HTTP/1.1 400 Bad Request", "text/plain", "bad", "", false},
      {"HEAD /elsewhere HTTP/1.1", "HTTP/1.1 404 Not Found", "text/plain", "", "", false, false},
      {"HEAD / HTTP/1.1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "", "", true, false},
      {"HEAD /c/" + T + "/ping HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "", "", true, false},
      {"HEAD /c/" + T + "/stream HTTP/1.1", "HTTP/1.1 200 OK", "multipart/x-mixed-replace; boundary=qlor", "", "", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.constData());
    const Response r = split(request(c.request + "\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Connection"), "close");
    EXPECT_EQ(header(r, "Cache-Control") == "no-cache", c.cacheControl);
    if (!c.type.isEmpty()) {
      EXPECT_EQ(header(r, "Content-Type"), c.type);
    }
    if (c.bodySent) {
      EXPECT_EQ(header(r, "Content-Length"), QByteArray::number(r.body.size()));
      EXPECT_TRUE(r.body.contains(c.bodyHas)) << r.body.left(200).constData();
      if (!c.bodyLacks.isEmpty()) {
        EXPECT_FALSE(r.body.contains(c.bodyLacks));
      }
    } else {
      EXPECT_TRUE(r.body.isEmpty());
    }
  }
  // From an address of its own: the table's wrong code makes its address wait.
  const Response redirect = split(request("GET /?code=0123 HTTP/1.1\r\n\r\n", QStringLiteral("127.0.0.9")));
  EXPECT_EQ(header(redirect, "Location"), "/c/" + T);
  EXPECT_EQ(header(redirect, "Content-Length"), "0");
  // HEAD tells the length of the body that GET would send.
  const Response head = split(request("HEAD / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(header(head, "Content-Length"),
            QByteArray::number(BrowserReceiver::codeEntryPage(false, false).toUtf8().size()));
  EXPECT_EQ(header(split(request("HEAD /c/" + T + "/stream HTTP/1.1\r\n\r\n")), "Content-Length"), "0");
  // The request line carries the token and the code: it never reaches the log.
  EXPECT_FALSE(hostLogText(dir.file("host.log")).contains(QString::fromUtf8(T)));
}

TEST_F(Server, HeadArrivingByteByByteIsAssembled) {
  startServer();
  RawClient c(ip, *port);
  for (char ch : QByteArray("GET /c/" + T + "/ping HTTP/1.1\r\n\r\n")) {
    c.send(QByteArray(1, ch));
    pump();
  }
  ASSERT_TRUE(pumpUntil([&] { return !c.poll(); }));
  EXPECT_TRUE(c.data.startsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(c.data.endsWith("\r\n\r\nok"));
}

// A client may end its side once the request is out (shutdown(SHUT_WR)); the answer still comes whole, and
// then the connection closes. A viewer page too large for the socket buffers goes out over several writes.
TEST_F(Server, ARequestFollowedByAHalfCloseIsAnswered) {
  const QByteArray page = "<html>" + QByteArray(600 * 1024, 'v') + "</html>";
  startServer(true, page);
  struct Case {
    QByteArray request, status;
    qsizetype bodySize;
    bool byteByByte = false;
  } cases[] = {
      {"GET /c/" + T + "/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", 2},
      {"GET /c/" + T + "/ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", 2, true},
      {"GET /c/" + T + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", page.size()},
      {"GET /?code=0123 HTTP/1.1\r\n\r\n", "HTTP/1.1 302 Found", 0},
      {"GET /elsewhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", 9},
      {"HEAD /c/" + T + "/stream HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", 0},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request", 3},
      // What follows the head is never read, and does not get in the answer's way either.
      {"GET /c/" + T + "/ping HTTP/1.1\r\n\r\nleftover body", "HTTP/1.1 200 OK", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.left(40).constData());
    RawClient client(ip, *port);
    ASSERT_TRUE(client.connected());
    if (c.byteByByte) {
      for (char ch : c.request) {
        client.send(QByteArray(1, ch));
        pump();
      }
    } else {
      client.send(c.request);
    }
    client.shutdownWrite();
    ASSERT_TRUE(pumpUntil([&] { return !client.poll(); }));
    const Response r = split(client.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Length"), QByteArray::number(c.bodySize));
    EXPECT_EQ(r.body.size(), c.request.startsWith("HEAD") ? 0 : c.bodySize);
  }
  // A half-close before the head is complete is still the end of the stream: no answer.
  RawClient partial(ip, *port);
  partial.send("GET /c/" + T + "/ping HTTP/1.1\r\n");
  partial.shutdownWrite();
  ASSERT_TRUE(pumpUntil([&] { return !partial.poll(); }));
  EXPECT_TRUE(partial.data.isEmpty());
}

TEST_F(Server, HeadLimitClosesWithoutAnswer) {
  startServer();
  RawClient c(ip, *port);
  c.send(QByteArray(CastHTTPServer::kMaxHead, 'a'));
  pumpUntil([] { return false; }, 0.3);
  EXPECT_TRUE(c.poll()) << "a head of exactly the limit keeps reading";
  c.send("a");
  ASSERT_TRUE(pumpUntil([&] { return !c.poll(); }));
  EXPECT_TRUE(c.data.isEmpty());
}

// A head has a short time from its first byte to end, however slowly it trickles; a connection that sends
// nothing is let go by the longer idle rule.
TEST_F(Server, HeadsThatDoNotEndAreDropped) {
  startServer();
  RawClient started(ip, *port), idle(ip, *port), trickle(ip, *port);
  started.send("GET / HTTP/1.1\r\nHost: x\r\n");
  pump();
  struct Step {
    double at;  // seconds since the three connected
    bool started, idle, trickle;
  } steps[] = {
      {1.0, true, true, true},
      {1.9, true, true, true},
      {2.2, false, true, true},
      // The trickle's first byte came at 1.0: counted from the connection it would be gone by now.
      {2.9, false, true, true},
      {3.2, false, true, false},
      {CastHTTPServer::kIdleSeconds - 0.2, false, true, false},
      {CastHTTPServer::kIdleSeconds + 0.2, false, false, false},
  };
  double t = 0;
  for (const Step& s : steps) {
    while (t + 0.05 <= s.at + 1e-9) {
      advance(0.05);
      t += 0.05;
      // A byte every 0.25 s from 1.0 on.
      if (t >= 1.0 - 1e-9 && int(std::lround(t * 100)) % 25 == 0) trickle.send("G");
    }
    SCOPED_TRACE(s.at);
    pumpUntil([] { return false; }, 0.05);
    EXPECT_EQ(started.poll(), s.started);
    EXPECT_EQ(idle.poll(), s.idle);
    EXPECT_EQ(trickle.poll(), s.trickle);
  }
  EXPECT_TRUE(started.data.isEmpty());
  EXPECT_TRUE(trickle.data.isEmpty());
  // A head that ends in time is answered.
  EXPECT_TRUE(request("GET /c/" + T + "/ping HTTP/1.1\r\n\r\n").endsWith("ok"));
}

// Connections are counted per peer address: one address that holds its whole share shuts out only itself,
// and the total cap still holds across many addresses.
TEST_F(Server, EachPeerAddressHasItsOwnShareOfConnections) {
  startServer();
  const QByteArray ping = "GET /c/" + T + "/ping HTTP/1.1\r\n\r\n";
  auto from = [](int i) { return QStringLiteral("127.0.0.%1").arg(2 + i); };
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const QString& address) {
    held.push_back(std::make_unique<RawClient>(ip, *port, 0, address));
    held.back()->send("GET / HT");
    pump();  // accepted as they come: the listen backlog is shorter than the cap
  };
  for (int i = 0; i < CastHTTPServer::kMaxPerPeer; ++i) hold(from(0));
  pumpUntil([] { return false; }, 0.3);
  {
    RawClient extra(ip, *port, 0, from(0));
    extra.send(ping);
    ASSERT_TRUE(pumpUntil([&] { return !extra.poll(); }));
    EXPECT_TRUE(extra.data.isEmpty());
  }
  EXPECT_TRUE(request(ping, from(1)).endsWith("ok"));
  // A place that frees up is taken again.
  held.front()->close();
  held.erase(held.begin());
  pumpUntil([] { return false; }, 0.3);
  EXPECT_TRUE(request(ping, from(0)).endsWith("ok"));
  hold(from(0));

  const int addresses = CastHTTPServer::kMaxConnections / CastHTTPServer::kMaxPerPeer;
  for (int a = 1; a < addresses; ++a) {
    for (int i = 0; i < CastHTTPServer::kMaxPerPeer; ++i) hold(from(a));
  }
  pumpUntil([] { return false; }, 0.3);
  RawClient beyond(ip, *port, 0, from(addresses));
  beyond.send(ping);
  ASSERT_TRUE(pumpUntil([&] { return !beyond.poll(); }));
  EXPECT_TRUE(beyond.data.isEmpty());
  for (auto& h : held) EXPECT_TRUE(h->poll());
}

// Wrong codes cost their own address a doubling wait, then that address is refused for the rest of the cast;
// the code keeps working from every other address.
TEST_F(Server, WrongCodesBackOffPerAddress) {
  startServer();
  const QString guesser = QStringLiteral("127.0.0.2"), viewer = QStringLiteral("127.0.0.3");
  const QByteArray wrong = "GET /?code=9999 HTTP/1.1\r\n\r\n", right = "GET /?code=0123 HTTP/1.1\r\n\r\n";
  auto answered = [&](RawClient& c) {
    pumpUntil([] { return false; }, 0.05);
    return !c.poll();
  };
  // An empty code is no guess.
  EXPECT_EQ(split(request("GET /?code= HTTP/1.1\r\n\r\n", guesser)).status, "HTTP/1.1 200 OK");
  double wait = CastHTTPServer::kFirstCodeDelay;
  for (int n = 1; n < CastHTTPServer::kMaxWrongCodes; n += 2) {
    SCOPED_TRACE(n);
    const Response r = split(request(wrong, guesser));
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.body.contains("didn't match"));
    // Within the wait codes are held, the right one too, and two that wait are compared one wait apart.
    RawClient held(ip, *port, 0, guesser), next(ip, *port, 0, guesser);
    held.send(wrong);
    pump();
    next.send(right);
    EXPECT_TRUE(split(request(right, viewer)).status.startsWith("HTTP/1.1 302 Found"));
    advance(wait - 0.1);
    EXPECT_FALSE(answered(held));
    advance(0.15);
    ASSERT_TRUE(answered(held));
    EXPECT_EQ(split(held.data).status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(held.data.contains("didn't match"));
    wait *= 2;
    if (n + 1 == CastHTTPServer::kMaxWrongCodes) {
      ASSERT_TRUE(answered(next));
      EXPECT_EQ(split(next.data).status, "HTTP/1.1 403 Forbidden");
      break;
    }
    advance(wait - 0.1);
    EXPECT_FALSE(answered(next));
    advance(0.15);
    ASSERT_TRUE(answered(next));
    EXPECT_EQ(split(next.data).status, "HTTP/1.1 302 Found");
    wait *= 2;
  }
  clk.clock.advanceSeconds(3600);
  pump();
  for (const QByteArray& guess : {right, wrong}) {
    const Response refused = split(request(guess, guesser));
    EXPECT_EQ(refused.status, "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(refused.body.contains("didn't match"));
  }
  const Response opened = split(request(right, viewer));
  EXPECT_EQ(opened.status, "HTTP/1.1 302 Found");
  EXPECT_EQ(header(opened, "Location"), "/c/" + T);
  // A wrong code from the viewer's address counts against that address alone.
  EXPECT_EQ(split(request(wrong, viewer)).status, "HTTP/1.1 200 OK");
  const QString log = hostLogText(dir.file("host.log"));
  EXPECT_EQ(log.count(QStringLiteral("cast browser code page closed to 127.0.0.2 after 10 wrong codes")), 1);
  EXPECT_FALSE(log.contains(QStringLiteral("127.0.0.3 after")));
  // The viewer stays open to whoever has the token.
  EXPECT_TRUE(request("GET /c/" + T + "/ping HTTP/1.1\r\n\r\n", guesser).endsWith("ok"));
}

// A code held for its address's wait is answered with the ended page when the cast stops meanwhile, and a
// client that gives up waiting takes nothing with it.
TEST_F(Server, HeldCodesMeetTheEndOfTheCast) {
  startServer();
  const QString guesser = QStringLiteral("127.0.0.2");
  request("GET /?code=9999 HTTP/1.1\r\n\r\n", guesser);
  RawClient held(ip, *port, 0, guesser), gone(ip, *port, 0, guesser);
  held.send("GET /?code=0123 HTTP/1.1\r\n\r\n");
  gone.send("GET /?code=0123 HTTP/1.1\r\n\r\n");
  pump();
  gone.close();
  server->stop();
  advance(CastHTTPServer::kFirstCodeDelay + 0.1);
  ASSERT_TRUE(pumpUntil([&] { return !held.poll(); }));
  EXPECT_EQ(split(held.data).status, "HTTP/1.1 410 Gone");
  EXPECT_TRUE(held.data.contains("Cast ended"));
}

TEST_F(Server, BusyPortGivesAnotherAfterTheRetries) {
  QTcpServer blocker;
  server = makeServer();
  // Taken by this test, or already by someone else: busy either way.
  blocker.listen(QHostAddress(ip), CastHTTPServer::kPreferredPort);
  std::optional<std::optional<quint16>> result;
  server->start([&](std::optional<quint16> p) { result = p; });
  pump();
  advance(0.85);
  EXPECT_FALSE(result);
  advance(0.1);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_NE(**result, CastHTTPServer::kPreferredPort);
  EXPECT_TRUE(hostLogText(dir.file("host.log"))
                  .contains(QStringLiteral("cast browser server on port ") + QString::number(**result)));
}

TEST_F(Server, AddressesThatCannotBeBoundGiveNoPort) {
  struct Case {
    const char* ip;
    double after;
  } cases[] = {{"192.0.2.1", 1.0}, {"not an address", 0.0}, {"::1", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto s = std::make_shared<CastHTTPServer>(QString::fromLatin1(c.ip), kToken, kCode, true, QByteArray(),
                                              testServerQueue());
    int calls = 0;
    std::optional<quint16> got = 1;
    s->start([&](std::optional<quint16> p) {
      ++calls;
      got = p;
    });
    pump();
    advance(c.after);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(got);
  }
}

TEST(ReceiverParts, Credentials) {
  const auto c = CastHTTPServer::newCredentials();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(c.token).hasMatch())
      << c.token.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{4}$")).match(c.code).hasMatch());
  EXPECT_NE(CastHTTPServer::newCredentials().token, c.token);

  struct Case {
    std::vector<int> bytes;  // -1: the source fails
    std::optional<QString> code;
  } cases[] = {
      {{0, 9, 10, 249}, QStringLiteral("0909")},
      {{250, 251, 255, 3, 7, 252, 249, 0}, QStringLiteral("3790")},
      {{1, 2, -1}, std::nullopt},
      {{250, 250, 250, -1}, std::nullopt},
  };
  for (const Case& c : cases) {
    size_t at = 0;
    auto next = [&]() -> std::optional<uint8_t> {
      if (at >= c.bytes.size() || c.bytes[at] < 0) return std::nullopt;
      return uint8_t(c.bytes[at++]);
    };
    EXPECT_EQ(CastHTTPServer::codeFromBytes(next), c.code);
  }
}

TEST(ReceiverParts, QueryValue) {
  struct Case {
    const char* query;
    std::optional<QString> value;
  } cases[] = {
      {"code=0123", QStringLiteral("0123")},
      {"a=1&&code=12%203&code=9", QStringLiteral("12 3")},
      {"code=", QString()},
      {"code", QString()},
      {"code=a+b", QStringLiteral("a+b")},
      {"code=%ZZ", QStringLiteral("%ZZ")},
      {"Code=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(CastHTTPServer::queryValue(QString::fromLatin1(c.query), QStringLiteral("code")), c.value);
  }
}

TEST(ReceiverParts, HeadParsing) {
  const auto h =
      CastHTTPServer::parseHead("GET /x HTTP/1.1\r\nUPGRADE:\t WebSocket \r\nno colon\r\nA: 1\r\na: 2\r\n\r\n");
  EXPECT_EQ(h.requestLine, QStringLiteral("GET /x HTTP/1.1"));
  EXPECT_EQ(h.headers.value(QStringLiteral("upgrade")), QStringLiteral("WebSocket"));
  EXPECT_EQ(h.headers.value(QStringLiteral("a")), QStringLiteral("2"));
  EXPECT_EQ(h.headers.size(), 2);
}

}  // namespace
