// The browser receiver's live paths over real sockets: who gets which frame, the slow and the silent
// viewer, the sound socket's queue and handshake, and the end of a cast with its grace.
#include <QCryptographicHash>

#include "cast/browser/browser_streams.h"
#include "cast/browser/cast_http_server.h"
#include "receiver_client.h"

namespace {

using Streams = ReceiverFixture;
const QByteArray T = ReceiverFixture::kToken.toUtf8();
// Built from T, so it has to stay below it: objects at namespace scope are initialised in the
// order they are defined.
const QByteArray kStream = "GET /c/" + T + "/stream?r=1 HTTP/1.1\r\n\r\n";
// Bigger than any socket buffer on the way, so that its send stays in flight while the client reads nothing.
const QByteArray kHuge(24 << 20, 'H');
// Given to the clients that are meant to read slowly or not at all, so that kHuge cannot drain
// into their side.
constexpr int kTinyWindow = 4096;

// The upgrade line is a parameter so that a test can vary its spelling. The key is the sample from
// the WebSocket standard, so the accept value that the tests expect is a known one.
QByteArray audioRequest(const QByteArray& upgrade = "Upgrade: websocket") {
  return "GET /c/" + T + "/audio HTTP/1.1\r\nHost: x\r\n" + upgrade +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The payloads of the server's WebSocket frames after the handshake answer.
std::vector<QByteArray> wsPayloads(const QByteArray& data) {
  std::vector<QByteArray> out;
  qsizetype at = data.indexOf("\r\n\r\n");
  // Before the answer's head is complete there are no payloads, so a test can call this after each
  // poll until the count fits.
  if (at < 0) return out;
  at += 4;
  while (at + 2 <= data.size()) {
    // 0x82 is a final binary frame. The server's frames carry no mask, so the second byte is the
    // plain length, or 126 or 127 when a longer big-endian length follows.
    EXPECT_EQ(uchar(data[at]), 0x82);
    quint64 len = uchar(data[at + 1]);
    qsizetype hdr = 2;
    if (len == 126) {
      len = (quint64(uchar(data[at + 2])) << 8) | uchar(data[at + 3]);
      hdr = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uchar(data[at + 2 + i]);
      hdr = 10;
    }
    // A frame whose payload is still arriving is left out. The next call parses the data from the
    // start again and finds it whole.
    if (at + hdr + qsizetype(len) > data.size()) break;
    out.push_back(data.mid(at + hdr, qsizetype(len)));
    at += hdr + qsizetype(len);
  }
  return out;
}

TEST_F(Streams, EarlyViewerWaitsLateViewerGetsTheLastFrameAtOnce) {
  startServer();
  RawClient early(ip, *port);
  early.send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return early.poll() && early.data.endsWith("\r\n\r\n"); }));
  // With no frame broadcast yet, the viewer has the head and nothing else.
  EXPECT_EQ(early.data, BrowserStreams::streamHead());
  EXPECT_EQ(BrowserStreams::streamHead().size(), 137);
  EXPECT_EQ(viewerCounts, (std::vector<int>{1}));

  server->broadcast("frame-1");
  ASSERT_TRUE(pumpUntil([&] { return early.poll() && multipartImages(early.data).size() == 1; }));
  EXPECT_EQ(multipartImages(early.data)[0], "frame-1");
  // The length 7 counts "frame-1" alone; the line break after the picture is not part of it.
  EXPECT_TRUE(early.data.endsWith("--qlor\r\nContent-Type: image/jpeg\r\nContent-Length: 7\r\n\r\nframe-1\r\n"));

  RawClient late(ip, *port);
  late.send(kStream);
  // Nothing is broadcast between this viewer's request and its picture, so the frame comes from
  // what the server kept.
  ASSERT_TRUE(pumpUntil([&] { return late.poll() && multipartImages(late.data).size() == 1; }));
  EXPECT_EQ(multipartImages(late.data)[0], "frame-1");
  // Each entry is the new number of viewers after a change, so the departure below appends a 1.
  EXPECT_EQ(viewerCounts, (std::vector<int>{1, 2}));
  late.close();
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 3; }));
  EXPECT_EQ(viewerCounts.back(), 1);
}

TEST_F(Streams, FramesDuringOneSendLeaveOnlyTheNewestWaiting) {
  startServer();
  RawClient slow(ip, *port, kTinyWindow);
  slow.send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 1; }));
  // This send cannot finish while the client reads nothing, so the three frames below arrive while
  // it is in flight. Each replaces the one waiting before it.
  server->broadcast(kHuge);
  pump();
  for (const char* f : {"second", "third", "fourth"}) {
    server->broadcast(f);
    pump();
  }
  ASSERT_TRUE(pumpUntil(
      [&] {
        slow.poll();
        return multipartImages(slow.data).size() >= 2;
      },
      20));
  // A condition that stays false just runs the event loop for 0.2 s. It gives a wrongly queued
  // third picture time to arrive before the count is checked.
  pumpUntil([] { return false; }, 0.2);
  slow.poll();
  const auto images = multipartImages(slow.data);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].size(), kHuge.size());
  EXPECT_EQ(images[1], "fourth");
}

TEST_F(Streams, ViewerThatTakesNothingIsDroppedAfterTheStallTime) {
  startServer();
  RawClient silent(ip, *port, kTinyWindow);
  silent.send(kStream);
  RawClient reader(ip, *port);
  reader.send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 2; }));
  server->broadcast(kHuge);
  // The reader takes its frame and its next ones; the silent viewer holds its first send.
  ASSERT_TRUE(pumpUntil(
      [&] {
        reader.poll();
        return multipartImages(reader.data).size() == 1;
      },
      20));
  // Half a second short of the limit both viewers must still be there. The next advance goes half
  // a second past it.
  advance(BrowserStreams::kStallSeconds - 0.5);
  EXPECT_EQ(viewerCounts, (std::vector<int>{1, 2}));
  // A new frame must not restart the silent viewer's stall time: what counts is that its first
  // send makes no progress.
  server->broadcast("next");
  advance(1.0);
  EXPECT_EQ(viewerCounts, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(pumpUntil([&] { return !silent.poll(); }));
  ASSERT_TRUE(pumpUntil([&] {
    reader.poll();
    return multipartImages(reader.data).size() == 2;
  }));
  // The reader outlives the same span of time because its sends finished.
  EXPECT_TRUE(reader.poll());
}

// Frames count when they are broadcast, not when they are sent, so the rate holds with nobody
// watching.
TEST_F(Streams, FrameRateIsCountedWithoutViewers) {
  startServer();
  for (int i = 0; i < 5; ++i) {
    server->broadcast("f");
    advance(0.1);
  }
  // The five frames went out at 0, 0.1, 0.2, 0.3 and 0.4 s, and the clock now stands at 0.5 s.
  EXPECT_EQ(server->fps(), 5);
  advance(0.7);
  server->broadcast("f");
  pump();
  // At 1.2 s the frames of 0 and 0.1 s have dropped out. Those of 0.2, 0.3 and 0.4 s and the new
  // one remain.
  EXPECT_EQ(server->fps(), 4);  // the frames of the last second only
  RawClient late(ip, *port);
  late.send(kStream);
  EXPECT_TRUE(pumpUntil([&] { return late.poll() && multipartImages(late.data).size() == 1; }));
}

TEST_F(Streams, SoundQueueKeepsTheNewestFifteen) {
  startServer();
  RawClient ws(ip, *port, kTinyWindow);
  ws.send(audioRequest());
  ASSERT_TRUE(pumpUntil([&] { return audioWanted.size() == 1; }));
  // Holds the socket busy, so that the chunks below queue up instead of going out one by one.
  server->broadcastAudio(kHuge);
  pump();
  for (int i = 1; i <= 20; ++i) {
    server->broadcastAudio("chunk" + QByteArray::number(i));
    pump();
  }
  ASSERT_TRUE(pumpUntil(
      [&] {
        ws.poll();
        // One payload in flight and fifteen queued make 16. Of the 20 chunks the oldest five are
        // dropped, so the queue starts at chunk6. Sound keeps a run of chunks where pictures keep
        // only the newest.
        return wsPayloads(ws.data).size() == 16;
      },
      20));
  pumpUntil([] { return false; }, 0.2);
  ws.poll();
  const auto payloads = wsPayloads(ws.data);
  ASSERT_EQ(payloads.size(), 16u);
  EXPECT_EQ(payloads[0].size(), kHuge.size());
  EXPECT_EQ(payloads[1], "chunk6");
  EXPECT_EQ(payloads[15], "chunk20");
}

TEST_F(Streams, SoundIsWantedOnceForTwoBrowsers) {
  startServer();
  RawClient a(ip, *port), b(ip, *port);
  a.send(audioRequest());
  // Header names and the upgrade value must match in any letter case.
  b.send(audioRequest("UPGRADE: WebSocket"));
  ASSERT_TRUE(
      pumpUntil([&] { return a.poll() && b.poll() && a.data.endsWith("\r\n\r\n") && b.data.endsWith("\r\n\r\n"); }));
  // Leaves time for a second call to show up. The owner is told only when the first listener comes
  // and when the last one goes, so one of two leaving changes nothing.
  pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(audioWanted, (std::vector<bool>{true}));
  EXPECT_EQ(a.data,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // 300 bytes need the 16-bit length, so this also takes that form through a real socket.
  server->broadcastAudio(QByteArray(300, 's'));
  ASSERT_TRUE(pumpUntil(
      [&] { return a.poll() && b.poll() && wsPayloads(a.data).size() == 1 && wsPayloads(b.data).size() == 1; }));
  a.close();
  pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(audioWanted, (std::vector<bool>{true}));
  b.close();
  ASSERT_TRUE(pumpUntil([&] { return audioWanted.size() == 2; }));
  EXPECT_EQ(audioWanted, (std::vector<bool>{true, false}));
}

// A masked client frame (the mask is fixed; only the server reads it).
QByteArray clientFrame(uchar first, const QByteArray& payload, quint64 announced = 0) {
  const quint64 n = announced ? announced : quint64(payload.size());
  QByteArray f(1, char(first));
  // The 16-bit form is not written here: the payloads in this file are either at most two bytes or
  // 1 MiB long. The 0x80 in the length byte marks the frame as masked.
  if (n < 126) {
    f += char(0x80 | n);
  } else {
    f += char(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) f += char((n >> s) & 0xFF);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f += QByteArray(mask, 4);
  // Masking is an XOR with the mask repeated every four bytes, so the receiver undoes it by the
  // same step.
  for (qsizetype i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(Streams, SoundSocketEndsOnTheBrowsersCloseOrABadFrame) {
  struct Case {
    const char* name;
    QByteArray sent, answer;
  } cases[] = {
      // The browser's close is answered with the same code; then the host closes the connection.
      {"close", clientFrame(0x88, QByteArray::fromHex("03e8")), QByteArray::fromHex("880203e8")},
      {"close after a ping", clientFrame(0x89, "p") + clientFrame(0x88, {}), QByteArray::fromHex("8800")},
      // Closed at once, unanswered: a megabyte the host never holds, a frame no browser would send.
      {"1 MiB frame", clientFrame(0x82, QByteArray(1 << 20, 'm')), {}},
      {"unmasked close", QByteArray::fromHex("880203e8"), {}},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so the record starts afresh and each case must add its
    // own true and false.
    audioWanted.clear();
    RawClient ws(ip, *port);
    ws.send(audioRequest());
    ASSERT_TRUE(pumpUntil([&] { return audioWanted.size() == 1; }));
    server->broadcastAudio("sound");
    ASSERT_TRUE(pumpUntil([&] { return ws.poll() && wsPayloads(ws.data).size() == 1; }));
    // The handshake and one whole sound frame have arrived by now, so whatever follows this
    // position is the server's answer to the bytes sent next. For the ping case that is only the
    // close, which shows that the ping gets no pong.
    const qsizetype seen = ws.data.size();
    ws.send(c.sent);
    EXPECT_TRUE(pumpUntil([&] { return !ws.poll(); }));
    // Hex keeps a mismatch readable. An empty answer means that the connection ended without a
    // close frame.
    EXPECT_EQ(ws.data.mid(seen).toHex(), c.answer.toHex());
    EXPECT_EQ(audioWanted, (std::vector<bool>{true, false}));
  }
}

TEST_F(Streams, NoSoundSocketWhenTheCastHasNoSound) {
  startServer(false);
  const QByteArray r = request(audioRequest());
  EXPECT_TRUE(r.startsWith("HTTP/1.1 404 Not Found")) << r.constData();
  // The refused request must not make the owner start capturing sound either.
  EXPECT_TRUE(audioWanted.empty());
}

// The cases sit on both sides of each change of form: up to 125 bytes the length fits the second
// byte, up to 65535 it takes two more bytes, and beyond that eight.
TEST(StreamParts, WebSocketLengthFields) {
  struct Case {
    int payload, header;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const Case& c : cases) {
    const QByteArray f = BrowserStreams::wsBinaryFrame(QByteArray(c.payload, 'p'));
    EXPECT_EQ(f.size(), c.payload + c.header) << c.payload;
    EXPECT_EQ(uchar(f[0]), 0x82);
  }
  const QByteArray big = BrowserStreams::wsBinaryFrame(QByteArray(65536, 'p'));
  EXPECT_EQ(big.left(10), QByteArray::fromHex("827f0000000000010000"));
  EXPECT_EQ(BrowserStreams::wsBinaryFrame(QByteArray(300, 'p')).left(4), QByteArray::fromHex("827e012c"));
  EXPECT_EQ(BrowserStreams::wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(Streams, StopEndsEveryPageThenTheListenerAfterTheGrace) {
  startServer();
  RawClient viewer(ip, *port);
  viewer.send(kStream);
  RawClient ws(ip, *port);
  ws.send(audioRequest());
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 1 && audioWanted.size() == 1; }));
  server->broadcast("frame");
  pump();
  server->stop();
  // A second stop must change nothing, neither for the open pages nor for the grace.
  server->stop();
  EXPECT_TRUE(pumpUntil([&] { return !viewer.poll() && !ws.poll(); }));
  EXPECT_EQ(viewerCounts, (std::vector<int>{1}));  // stop tells the owner nothing
  EXPECT_EQ(audioWanted, (std::vector<bool>{true}));
  EXPECT_EQ(server->fps(), 0);
  // Broadcasts after the stop are ignored. They do not even count towards the frame rate.
  server->broadcast("after");
  server->broadcastAudio("after");
  pump();
  EXPECT_EQ(server->fps(), 0);

  // During the grace the listener still answers, so a page that asks again learns that the cast
  // ended. Paths with the token, without it and with a code all get the same answer.
  for (const QByteArray& path :
       std::vector<QByteArray>{"/", "/?code=0123", "/c/" + T, "/c/" + T + "/ping", "/c/" + T + "/stream"}) {
    SCOPED_TRACE(path.constData());
    const QByteArray r = request("GET " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(r.startsWith("HTTP/1.1 410 Gone"));
    EXPECT_TRUE(r.contains("Cast ended"));
  }
  // A new connection is the probe: accepted half a second before the grace ends, refused half a
  // second after it.
  advance(CastHTTPServer::kGraceSeconds - 0.5);
  EXPECT_TRUE(RawClient(ip, *port).connected());
  advance(1.0);
  EXPECT_FALSE(RawClient(ip, *port).connected());
}

// A stream ends with the multipart closing delimiter when the cast stops, after whatever part was on its
// way; a viewer that takes nothing more is still let go after the stall time.
TEST_F(Streams, StopEndsEveryStreamWithItsClosingDelimiter) {
  startServer();
  RawClient early(ip, *port);
  early.send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 1; }));
  // This is also the frame that the server keeps, so the three viewers that join below each start
  // with the huge picture.
  server->broadcast(kHuge);
  pump();
  RawClient late(ip, *port), slow(ip, *port, kTinyWindow), silent(ip, *port, kTinyWindow);
  for (RawClient* c : {&late, &slow, &silent}) c->send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return viewerCounts.size() == 4; }));
  // Only the two readers are polled, so the parts for slow and silent are still in flight when the
  // cast stops.
  ASSERT_TRUE(pumpUntil(
      [&] {
        early.poll();
        late.poll();
        return multipartImages(early.data).size() == 1 && multipartImages(late.data).size() == 1;
      },
      20));
  server->broadcast("last");
  ASSERT_TRUE(pumpUntil([&] {
    early.poll();
    return multipartImages(early.data).size() == 2;
  }));
  server->stop();
  // The readers get the rest of their part, the delimiter and then the end of the connection.
  ASSERT_TRUE(pumpUntil(
      [&] {
        early.poll();
        late.poll();
        slow.poll();
        return early.closed() && late.closed() && slow.closed();
      },
      20));
  // The leading line break ends the last part; the two dashes after the boundary mark the end of
  // the whole multipart body.
  const QByteArray end = "\r\n--qlor--\r\n";
  for (RawClient* c : {&early, &late, &slow}) {
    EXPECT_TRUE(c->data.endsWith(end)) << c->data.right(40).toHex().constData();
    EXPECT_TRUE(c->data.startsWith(BrowserStreams::streamHead()));
  }
  EXPECT_EQ(multipartImages(early.data).back(), "last");
  // "last" was broadcast while this viewer's first part was in flight. The stop lets that part
  // finish but discards the frame waiting behind it.
  ASSERT_EQ(multipartImages(slow.data).size(), 1u);
  EXPECT_EQ(multipartImages(slow.data)[0].size(), kHuge.size());
  // The silent one never took its part: dropped after the stall time, without reading the delimiter.
  advance(BrowserStreams::kStallSeconds - 0.5);
  EXPECT_TRUE(silent.poll());
  advance(1.0);
  EXPECT_TRUE(pumpUntil([&] { return !silent.poll(); }));
  EXPECT_EQ(viewerCounts, (std::vector<int>{1, 2, 3, 4}));  // stop tells the owner nothing

  // A stream that opened before any frame ends with the delimiter straight after its head.
  startServer();
  RawClient first(ip, *port);
  first.send(kStream);
  ASSERT_TRUE(pumpUntil([&] { return first.poll() && first.data.endsWith("\r\n\r\n"); }));
  server->stop();
  ASSERT_TRUE(pumpUntil([&] { return !first.poll(); }));
  // The head already ends with a line break and there is no part to finish, so the delimiter comes
  // without the break that `end` has above.
  EXPECT_EQ(first.data, BrowserStreams::streamHead() + "--qlor--\r\n");
}

// The clock is not advanced between the two probes, so it is the call that closes the listener and
// not the end of the grace.
TEST_F(Streams, ForceCloseDuringTheGraceClosesAtOnce) {
  startServer();
  server->stop();
  pump();
  EXPECT_TRUE(RawClient(ip, *port).connected());
  server->forceClose();
  pump();
  EXPECT_FALSE(RawClient(ip, *port).connected());
}

}  // namespace
