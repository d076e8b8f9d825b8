/*
 * Sends the screen to viewers as multipart JPEG and the sound to WebSocket listeners, over
 * connections that the link writes to and closes. Both kinds follow one pattern: new data is
 * stored per connection, a pump hands over one piece, and the next goes out when drained reports
 * the last one gone. A slow browser therefore loses old data instead of piling it up. Viewer
 * counts and the wish for sound are reported through the link as the two maps change.
 */
#include "cast/browser/browser_streams.h"

#include <QTcpSocket>
#include <openssl/sha.h>

#include <span>
#include <vector>

BrowserStreams::BrowserStreams(BrowserStreamLink& link) : link_(link) {}

const QByteArray& BrowserStreams::streamHead() {
  static const QByteArray head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qlor\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nConnection: close\r\n\r\n";
  return head;
}

const QByteArray& BrowserStreams::streamEnd() {
  static const QByteArray end = "--qlor--\r\n";
  return end;
}

// The boundary here must match the one named in streamHead and closed in streamEnd. The length
// lets a browser find the end of the image without searching for the boundary.
QByteArray BrowserStreams::frameChunk(const QByteArray& jpeg) {
  QByteArray part;
  part.reserve(jpeg.size() + 80);
  part += "--qlor\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  part += QByteArray::number(jpeg.size());
  part += "\r\n\r\n";
  part += jpeg;
  part += "\r\n";
  return part;
}

QByteArray BrowserStreams::wsBinaryFrame(const QByteArray& payload) {
  QByteArray f;
  const quint64 n = quint64(payload.size());
  f.reserve(payload.size() + 10);
  f += char(0x82);
  // 0x82 marks a complete binary message. Lengths up to 125 fit in the second byte; 126 and 127
  // there announce a 16-bit or 64-bit length, high byte first. 1920 bytes are written as 126,
  // 0x07, 0x80. Frames from a server carry no mask.
  if (n < 126) {
    f += char(n);
  } else if (n <= 0xFFFF) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += char((n >> shift) & 0xFF);
  }
  f += payload;
  return f;
}

QByteArray BrowserStreams::wsAccept(const QByteArray& key) {
  // The fixed text comes from the WebSocket standard; a browser computes the same hash and drops
  // the connection if the answer differs.
  const QByteArray input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()), digest);
  return QByteArray(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH).toBase64();
}

// ---- the screen

void BrowserStreams::addViewer(Conn& c) {
  c.mode = Conn::Mode::stream;
  c.sock->write(streamHead());
  auto& v = viewers_[c.id];
  v = std::make_unique<Viewer>();
  link_.viewersChanged(int(viewers_.size()));
  // A still screen may bring no new frame for a while, so a newcomer gets the last one at once.
  if (haveLastChunk_) {
    v->pending = lastChunk_;
    pump(c.id);
  }
}

void BrowserStreams::frame(const QByteArray& jpeg) {
  lastChunk_ = frameChunk(jpeg);
  haveLastChunk_ = true;
  recordFrame();
  for (auto& [id, v] : viewers_) {
    // Overwrites a frame that has not gone out yet, so a slow viewer skips to the newest picture
    // and holds at most one waiting.
    v->pending = lastChunk_;
    pump(id);
  }
}

void BrowserStreams::recordFrame() {
  const double now = link_.now();
  // The rate is the number of frames in the last second, this one included. With frames at 0, 0.3,
  // 0.6, 0.9 and 1.2 s, the first is dropped at 1.2 and the rate is 4.
  frameTimes_.push_back(now);
  while (!frameTimes_.empty() && now - frameTimes_.front() > 1.0) frameTimes_.pop_front();
  fps_.store(int(frameTimes_.size()), std::memory_order_relaxed);
}

void BrowserStreams::pump(quint64 id) {
  auto vit = viewers_.find(id);
  if (vit == viewers_.end()) return;
  Viewer& v = *vit->second;
  // Called both for a new frame and after a drain; whichever comes when the viewer is free and a
  // frame waits does the sending.
  if (v.inFlight || !v.pending) return;
  if (!link_.write(id, *v.pending)) return;
  v.pending.reset();
  v.inFlight = true;
  // Numbers the write, so that its timer can tell it from later ones: the timer of write 5 does
  // nothing once write 6 is under way.
  const quint64 g = ++v.gen;
  // A viewer that takes nothing for this long is gone, whatever its socket says.
  link_.runLater(kStallSeconds, [this, id, g] {
    auto it = viewers_.find(id);
    if (it == viewers_.end() || !it->second->inFlight || it->second->gen != g) return;
    removeViewer(id);
    link_.cancel(id);
  });
}

void BrowserStreams::removeViewer(quint64 id) {
  // Removing an id twice is harmless, and the count is reported only when a viewer really went.
  if (viewers_.erase(id) == 0) return;
  link_.viewersChanged(int(viewers_.size()));
}

// ---- the sound

void BrowserStreams::acceptSoundSocket(Conn& c, const QString& key) {
  c.mode = Conn::Mode::wsHandshake;
  // Qt would otherwise buffer whatever a browser pushes; the reader needs only a little at a time.
  c.sock->setReadBufferSize(kSoundReadChunk);
  c.sock->write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      wsAccept(key.toUtf8()) + "\r\n\r\n");
}

void BrowserStreams::soundHandshakeSent(Conn& c) {
  // The cast may have ended while the handshake answer was still being sent.
  if (link_.ended()) {
    link_.cancel(c.id);
    return;
  }
  c.mode = Conn::Mode::audio;
  // Joins the map only now, so no sound frame can get ahead of the handshake answer.
  sockets_[c.id] = std::make_unique<SoundSocket>();
  // The first listener turns the sound capture on; removeSocket turns it off after the last.
  if (sockets_.size() == 1) link_.audioWanted(true);
  // Bytes that came with or after the head, before the answer was out.
  if (!c.buf.isEmpty() || c.sock->bytesAvailable() > 0) readSound(c);
}

void BrowserStreams::readSound(Conn& c) {
  const quint64 id = c.id;
  auto outcome = BrowserWsReader::Outcome::open;
  auto take = [&](const QByteArray& bytes) {
    outcome = c.ws.feed(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
  };
  // Bytes buffered earlier go first, since the reader needs the stream in order.
  if (!c.buf.isEmpty()) take(std::exchange(c.buf, {}));
  while (outcome == BrowserWsReader::Outcome::open && c.sock->bytesAvailable() > 0) take(c.sock->read(kSoundReadChunk));
  if (outcome == BrowserWsReader::Outcome::failed) {
    link_.cancel(id);
  } else if (outcome == BrowserWsReader::Outcome::closed) {
    // The browser muted or went away: answer its close, then the connection ends once the answer is out.
    removeSocket(id);
    const std::vector<uint8_t> reply = BrowserWsReader::closeFrame(c.ws.closeCode());
    link_.writeThenClose(c, QByteArray(reinterpret_cast<const char*>(reply.data()), qsizetype(reply.size())));
  }
}

void BrowserStreams::removeSocket(quint64 id) {
  if (sockets_.erase(id) == 0) return;
  if (sockets_.empty()) link_.audioWanted(false);
}

void BrowserStreams::sound(const QByteArray& pcm) {
  if (sockets_.empty()) return;
  const QByteArray frame = wsBinaryFrame(pcm);
  for (auto& [id, a] : sockets_) {
    // When the queue is full the oldest frames go, which keeps a slow listener's delay bounded at
    // the price of a gap.
    a->queue.push_back(frame);
    while (int(a->queue.size()) > kAudioQueueFrames) a->queue.pop_front();
    pumpSound(id);
  }
}

void BrowserStreams::pumpSound(quint64 id) {
  auto ait = sockets_.find(id);
  if (ait == sockets_.end()) return;
  SoundSocket& a = *ait->second;
  if (a.inFlight || a.queue.empty()) return;
  if (!link_.write(id, a.queue.front())) return;
  // Removed only after the link took the frame; a refused write leaves it at the front.
  a.queue.pop_front();
  a.inFlight = true;
}

// ---- both

void BrowserStreams::drained(Conn& c) {
  switch (c.mode) {
    case Conn::Mode::stream:
      if (auto v = viewers_.find(c.id); v != viewers_.end()) {
        v->second->inFlight = false;
        pump(c.id);
      }
      return;
    case Conn::Mode::wsHandshake: soundHandshakeSent(c); return;
    case Conn::Mode::audio:
      if (auto a = sockets_.find(c.id); a != sockets_.end()) {
        a->second->inFlight = false;
        pumpSound(c.id);
      }
      return;
    case Conn::Mode::head:
    case Conn::Mode::closing: return;
  }
}

void BrowserStreams::forget(quint64 id) {
  // Callers need not know the kind of connection: the call that doesn't apply finds no entry and
  // does nothing.
  removeViewer(id);
  removeSocket(id);
}

void BrowserStreams::closeAll() {
  // Forgotten before their connections close, so that closing them reports nothing to the owner.
  auto streams = std::exchange(viewers_, {});
  auto sockets = std::exchange(sockets_, {});
  for (const auto& [id, v] : streams) link_.cancel(id);
  for (const auto& [id, a] : sockets) link_.cancel(id);
}

void BrowserStreams::endAll() {
  // Emptied first, so later frames reach nobody and closing the connections reports no change.
  auto streams = std::exchange(viewers_, {});
  auto sockets = std::exchange(sockets_, {});
  for (const auto& [id, v] : streams) {
    link_.finish(id, streamEnd());
    // Viewers get the closing boundary and time to receive it; a connection still open after that
    // is cut. Sound sockets are cut at once.
    link_.runLater(kStallSeconds, [this, id = id] { link_.cancel(id); });
  }
  for (const auto& [id, a] : sockets) link_.cancel(id);
}

void BrowserStreams::forgetFrames() {
  // Without this, the next viewer would be greeted with a picture from before.
  lastChunk_.clear();
  haveLastChunk_ = false;
  fps_.store(0, std::memory_order_relaxed);
}

void BrowserStreams::clear() {
  // Drops the records alone: no connection is closed and nothing is reported.
  viewers_.clear();
  sockets_.clear();
}
