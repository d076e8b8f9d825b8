// The browser receiver's HTTP side over real sockets on a loopback address: every route with its status
// line, headers and body, the limits on heads, on connections and code guesses per peer address, and the
// bind retries.
#include "cast/browser/cast_http_server.h"

#include <QRegularExpression>
#include <QTcpServer>

#include <cmath>

#include "cast/browser/browser_code_guard.h"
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
  // The receiver is full: a newcomer from yet another address is served, and the oldest place gives way.
  EXPECT_TRUE(request(ping, from(addresses)).endsWith("ok"));
  pumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(held.front()->poll());
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->poll()) << i;
}

// When all 64 places are taken, a newcomer gets the place of the oldest connection that has not shown the
// cast's token; a viewer's stream is never pushed out, and when only viewers hold the places, the newcomer
// is refused.
TEST_F(Server, AFullReceiverMakesRoomForANewcomer) {
  const QByteArray ping = "GET /c/" + T + "/ping HTTP/1.1\r\n\r\n", stream = "GET /c/" + T + "/stream HTTP/1.1\r\n\r\n";
  auto from = [](int i) { return QStringLiteral("127.0.1.%1").arg(2 + i); };
  struct Case {
    const char* what;
    int streams;        // the first places are viewers' streams, opened before the rest
    QByteArray filler;  // what each other place sent
    bool served;
  } cases[] = {
      {"connections that send nothing", 0, "", true},
      {"heads that never end", 0, "GET / HT", true},
      {"a viewer among silent connections", 3, "", true},
      {"viewers only", CastHTTPServer::kMaxConnections, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    pump();
    startServer();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < CastHTTPServer::kMaxConnections; ++i) {
      held.push_back(std::make_unique<RawClient>(ip, *port, 0, from(i / CastHTTPServer::kMaxPerPeer)));
      held.back()->send(i < c.streams ? stream : c.filler);
      pump();
    }
    pumpUntil([] { return false; }, 0.3);
    // Thirty pings one after another, as a viewer's come: the first takes the oldest filler's place, and the
    // next ones the place that each one before left.
    for (int n = 0; n < 30; ++n) {
      SCOPED_TRACE(n);
      const QByteArray answer = request(ping, QStringLiteral("127.0.2.2"));
      EXPECT_EQ(answer.endsWith("ok"), c.served);
      if (!c.served) break;
    }
    pumpUntil([] { return false; }, 0.1);
    for (int i = 0; i < CastHTTPServer::kMaxConnections; ++i) {
      const bool pushedOut = c.served && i == c.streams;
      EXPECT_EQ(held[size_t(i)]->poll(), !pushedOut) << i;
    }
  }
}

// Wrong codes cost their own address a doubling wait, then that address is refused for the rest of the cast;
// a code that comes during the wait is answered at once and not compared, the right one too; the code keeps
// working from every other address.
TEST_F(Server, WrongCodesBackOffPerAddress) {
  startServer();
  const QString guesser = QStringLiteral("127.0.0.2"), viewer = QStringLiteral("127.0.0.3");
  const QByteArray wrong = "GET /?code=9999 HTTP/1.1\r\n\r\n", right = "GET /?code=0123 HTTP/1.1\r\n\r\n";
  auto jump = [&](double seconds) {
    clk.clock.advanceSeconds(seconds);
    pump();
  };
  // An empty code is no guess.
  EXPECT_EQ(split(request("GET /?code= HTTP/1.1\r\n\r\n", guesser)).status, "HTTP/1.1 200 OK");
  double wait = CastHTTPServer::kFirstCodeDelay;
  for (int n = 1; n <= CastHTTPServer::kMaxWrongCodes; ++n) {
    SCOPED_TRACE(n);
    const Response r = split(request(wrong, guesser));
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.body.contains("didn't match"));
    if (n == CastHTTPServer::kMaxWrongCodes) break;
    const Response early = split(request(right, guesser));
    EXPECT_EQ(early.status, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(header(early, "Retry-After"), QByteArray::number(int(wait)));
    EXPECT_EQ(header(early, "Content-Length"), QByteArray::number(early.body.size()));
    EXPECT_TRUE(early.body.contains("<form"));
    EXPECT_FALSE(early.body.contains("didn't match"));
    // The browser asks again by itself once the wait is over.
    EXPECT_EQ(header(early, "Refresh"), QByteArray::number(int(wait)) + "; url=/?code=0123");
    EXPECT_EQ(split(request(right, viewer)).status, "HTTP/1.1 302 Found");
    jump(wait - 0.1);
    const Response late = split(request(wrong, guesser));
    EXPECT_EQ(late.status, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(header(late, "Retry-After"), "1");
    if (n == 1) {
      // What the browser is told to ask again with is the code as it came, encoded: it adds no header.
      const Response hostile =
          split(request("GET /?code=1%0D%0ASet-Cookie:%20x=1%0D%0A%0D%0A<b>%20&y=2 HTTP/1.1\r\n\r\n", guesser));
      EXPECT_EQ(hostile.status, "HTTP/1.1 429 Too Many Requests");
      EXPECT_EQ(header(hostile, "Refresh"), "1; url=/?code=1%0D%0ASet-Cookie%3A%20x%3D1%0D%0A%0D%0A%3Cb%3E%20");
      EXPECT_FALSE(hostile.headers.contains("\nSet-Cookie") || hostile.headers.startsWith("Set-Cookie"));
      EXPECT_EQ(header(hostile, "Content-Length"), QByteArray::number(hostile.body.size()));
    }
    jump(0.1);
    // Once the wait is over, codes are compared again; the codes answered during it counted for nothing.
    if (n == 1) {
      EXPECT_EQ(split(request(right, guesser)).status, "HTTP/1.1 302 Found");
    }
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

// A code that comes during its address's wait holds no place: 8 addresses with 8 such requests each are
// all answered before the clock moves, a viewer is served beside them, and after the cast stops the same
// request is told that it ended.
TEST_F(Server, CodesDuringAWaitAreAnsweredAtOnce) {
  startServer();
  auto from = [](int i) { return QStringLiteral("127.0.3.%1").arg(2 + i); };
  const int addresses = CastHTTPServer::kMaxConnections / CastHTTPServer::kMaxPerPeer;
  for (int a = 0; a < addresses; ++a) request("GET /?code=9999 HTTP/1.1\r\n\r\n", from(a));
  std::vector<std::unique_ptr<RawClient>> asking;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < CastHTTPServer::kMaxPerPeer; ++i) {
      asking.push_back(std::make_unique<RawClient>(ip, *port, 0, from(a)));
      asking.back()->send("GET /?code=" + QByteArray::number(1000 + i) + " HTTP/1.1\r\n\r\n");
      pump();
    }
  }
  EXPECT_TRUE(request("GET /c/" + T + "/ping HTTP/1.1\r\n\r\n", QStringLiteral("127.0.3.200")).endsWith("ok"));
  for (auto& c : asking) {
    ASSERT_TRUE(pumpUntil([&] { return !c->poll(); }));
    const Response r = split(c->data);
    EXPECT_EQ(r.status, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(header(r, "Retry-After"), "1");
  }
  server->stop();
  pump();
  const Response ended = split(request("GET /?code=0123 HTTP/1.1\r\n\r\n", from(0)));
  EXPECT_EQ(ended.status, "HTTP/1.1 410 Gone");
  EXPECT_TRUE(ended.body.contains("Cast ended"));
}

// Wrong codes from as many addresses as one likes: after the cast's 20th, every address waits, twice as
// long after each further one and at most a minute; the right code is compared once the wait is over.
TEST_F(Server, TheWholeCastWaitsAfterTwentyWrongCodes) {
  startServer();
  int next = 0;
  auto fresh = [&] {
    const int k = next++;
    return QStringLiteral("127.0.%1.%2").arg(4 + k / 200).arg(2 + k % 200);
  };
  const QString viewer = QStringLiteral("127.0.9.9");
  const QByteArray right = "GET /?code=0123 HTTP/1.1\r\n\r\n";
  auto guess = [&](int n) {
    return split(request("GET /?code=" + QByteArray::number(5000 + n) + " HTTP/1.1\r\n\r\n", fresh()));
  };
  for (int n = 1; n < BrowserCodeGuard::kFreeWrongPerCast; ++n) {
    ASSERT_EQ(guess(n).status, "HTTP/1.1 200 OK") << n;
  }
  EXPECT_EQ(split(request(right, viewer)).status, "HTTP/1.1 302 Found");
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  int n = BrowserCodeGuard::kFreeWrongPerCast;
  for (int delay : expected) {
    SCOPED_TRACE(n);
    const Response compared = guess(n++);
    EXPECT_EQ(compared.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(compared.body.contains("didn't match"));
    // Every address now waits, the viewer's with the right code too.
    for (const Response& r : {guess(n), split(request(right, viewer))}) {
      EXPECT_EQ(r.status, "HTTP/1.1 429 Too Many Requests");
      EXPECT_EQ(header(r, "Retry-After"), QByteArray::number(delay));
    }
    clk.clock.advanceSeconds(delay - 0.5);
    pump();
    EXPECT_EQ(header(split(request(right, viewer)), "Retry-After"), "1");
    clk.clock.advanceSeconds(0.5);
    pump();
  }
  // The guessing has stopped: the right code gets in as soon as the last wait, a minute, is over.
  EXPECT_EQ(split(request(right, viewer)).status, "HTTP/1.1 302 Found");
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
