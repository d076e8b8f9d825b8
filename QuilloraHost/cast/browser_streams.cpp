// The live paths of the browser receiver: one MJPEG stream per viewer with one part in flight and the
// newest frame replacing a waiting one, the frame rate, the sound WebSocket, and the end of a cast.
#include <QTcpServer>
#include <QTcpSocket>
#include <openssl/sha.h>

#include <span>
#include <vector>

#include "base/queue_check.h"
#include "cast/cast_http_conn.h"
#include "cast/cast_http_server.h"

// Gives no overall length: the reply goes on, part after part, until the connection closes. The
// boundary named here must match the one that opens each part in frameChunk.
const QByteArray& CastHTTPServer::streamHead() {
  static const QByteArray head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qlor\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nConnection: close\r\n\r\n";
  return head;
}

// Content-Length counts the JPEG bytes alone, without the line break that ends the part.
QByteArray CastHTTPServer::frameChunk(const QByteArray& jpeg) {
  QByteArray part;
  // The text around the picture takes 56 bytes plus the digits of its length, so 80 spare bytes
  // avoid a second allocation.
  part.reserve(jpeg.size() + 80);
  part += "--qlor\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  part += QByteArray::number(jpeg.size());
  part += "\r\n\r\n";
  part += jpeg;
  part += "\r\n";
  return part;
}

// Writes the length in the shortest of three forms, high byte first. A payload of 3840 bytes
// (0x0F00) gets the head 82 7E 0F 00; one of 100 bytes gets 82 64.
QByteArray CastHTTPServer::wsBinaryFrame(const QByteArray& payload) {
  QByteArray f;
  const quint64 n = quint64(payload.size());
  f.reserve(payload.size() + 10);
  // Final fragment with the binary opcode: each payload is a whole message.
  f += char(0x82);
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

// The key goes in as the text the browser sent, not decoded first. The 20-byte digest becomes 28
// base64 characters.
QByteArray CastHTTPServer::wsAccept(const QByteArray& key) {
  const QByteArray input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()), digest);
  return QByteArray(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH).toBase64();
}

void CastHTTPServer::serveStream(Conn& c) {
  c.mode = Conn::Mode::stream;
  c.sock->write(streamHead());
  // Registered before pump, which looks the viewer up by its id.
  auto& v = viewers_[c.id];
  v = std::make_unique<Viewer>();
  viewerCount_ = int(viewers_.size());
  if (onViewersChanged) onViewersChanged(viewerCount_);
  // A new viewer gets the latest picture at once instead of waiting for the next broadcast.
  if (haveLastChunk_) {
    v->pending = lastChunk_;
    pump(c.id);
  }
}

// Wraps the picture once and shares the part among the viewers. Setting pending overwrites a part
// still waiting, so a slow viewer skips pictures rather than falling behind: if 5, 6 and 7 arrive
// while 4 is in flight, only 7 follows.
void CastHTTPServer::broadcast(const QByteArray& jpeg) {
  post([this, jpeg] {
    if (invalidated_) return;
    lastChunk_ = frameChunk(jpeg);
    haveLastChunk_ = true;
    recordFrame();
    for (auto& [id, v] : viewers_) {
      v->pending = lastChunk_;
      pump(id);
    }
  });
}

// The rate is the number of broadcasts in the last second, whoever received them. With times 0.0,
// 0.5, 1.0 and 1.2, the first is dropped at 1.2 and the rate is 3.
void CastHTTPServer::recordFrame() {
  const double now = base::toSeconds(queue_->now());
  frameTimes_.push_back(now);
  while (!frameTimes_.empty() && now - frameTimes_.front() > 1.0) frameTimes_.pop_front();
  fps_.store(int(frameTimes_.size()), std::memory_order_relaxed);
}

// Does nothing while a part is in flight or none waits, so it may be called at any time on the
// strand.
void CastHTTPServer::pump(quint64 id) {
  auto vit = viewers_.find(id);
  auto cit = conns_.find(id);
  if (vit == viewers_.end() || cit == conns_.end()) return;
  Viewer& v = *vit->second;
  if (v.inFlight || !v.pending) return;
  // The exchange empties the slot; a plain move would leave the optional engaged and the viewer
  // would seem to have a part waiting.
  const QByteArray part = *std::exchange(v.pending, std::nullopt);
  v.inFlight = true;
  // Ties the stall timer to this one part: a timer set for part 3 finds generation 4 and leaves
  // the viewer alone.
  const quint64 g = ++v.gen;
  cit->second->sock->write(part);
  // A viewer that takes nothing for this long is gone, whatever its socket says.
  after(kStallSeconds, [this, id, g] {
    auto it = viewers_.find(id);
    if (it == viewers_.end() || !it->second->inFlight || it->second->gen != g) return;
    removeViewer(id);
    cancel(id);
  });
}

// A second call for the same id finds nothing to erase and reports nothing, so the owner hears of
// each departure once.
void CastHTTPServer::removeViewer(quint64 id) {
  if (viewers_.erase(id) == 0) return;
  viewerCount_ = int(viewers_.size());
  if (onViewersChanged) onViewersChanged(viewerCount_);
}

// The connection joins audioViewers_ only in audioHandshakeSent, so no sound frame can be written
// ahead of this answer.
void CastHTTPServer::acceptAudioSocket(Conn& c, const QString& key) {
  c.mode = Conn::Mode::wsHandshake;
  // Qt would otherwise buffer whatever a browser pushes; the reader needs only a little at a time.
  c.sock->setReadBufferSize(kSoundReadChunk);
  c.sock->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + wsAccept(key.toUtf8()) + "\r\n\r\n");
}

void CastHTTPServer::audioHandshakeSent(Conn& c) {
  // The server may have stopped while the answer was going out; a listener added now would ask for
  // sound again.
  if (invalidated_) {
    cancel(c.id);
    return;
  }
  c.mode = Conn::Mode::audio;
  audioViewers_[c.id] = std::make_unique<AudioViewer>();
  // Reports only the change from no listener to one; removeAudioViewer reports the change back.
  if (audioViewers_.size() == 1 && onAudioWanted) onAudioWanted(true);
  // Bytes that came with or after the head, before the answer was out.
  if (!c.buf.isEmpty() || c.sock->bytesAvailable() > 0) readSound(c);
}

void CastHTTPServer::readSound(Conn& c) {
  const quint64 id = c.id;
  auto outcome = BrowserWsReader::Outcome::open;
  auto take = [&](const QByteArray& bytes) {
    outcome = c.ws.feed(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
  };
  // Bytes already taken from the socket go first, since the reader needs them in the order they
  // came.
  if (!c.buf.isEmpty()) take(std::exchange(c.buf, {}));
  while (outcome == BrowserWsReader::Outcome::open && c.sock->bytesAvailable() > 0) take(c.sock->read(kSoundReadChunk));
  if (outcome == BrowserWsReader::Outcome::failed) {
    cancel(id);
  } else if (outcome == BrowserWsReader::Outcome::closed) {
    // The browser muted or went away: answer its close, then the connection ends once the answer is out.
    removeAudioViewer(id);
    const std::vector<uint8_t> reply = BrowserWsReader::closeFrame(c.ws.closeCode());
    writeThenClose(c, QByteArray(reinterpret_cast<const char*>(reply.data()), qsizetype(reply.size())));
  }
}

void CastHTTPServer::removeAudioViewer(quint64 id) {
  if (audioViewers_.erase(id) == 0) return;
  if (audioViewers_.empty() && onAudioWanted) onAudioWanted(false);
}

// Frames the sound once for all listeners. Unlike pictures, several frames may wait; past
// kAudioQueueFrames the oldest goes, which bounds the delay of a slow listener.
void CastHTTPServer::broadcastAudio(const QByteArray& pcm) {
  post([this, pcm] {
    if (invalidated_ || audioViewers_.empty()) return;
    const QByteArray frame = wsBinaryFrame(pcm);
    for (auto& [id, a] : audioViewers_) {
      a->queue.push_back(frame);
      while (int(a->queue.size()) > kAudioQueueFrames) a->queue.pop_front();
      pumpAudio(id);
    }
  });
}

// Hands the socket one frame at a time, so the rest stay in the queue, where broadcastAudio can
// still drop them.
void CastHTTPServer::pumpAudio(quint64 id) {
  auto ait = audioViewers_.find(id);
  auto cit = conns_.find(id);
  if (ait == audioViewers_.end() || cit == conns_.end()) return;
  AudioViewer& a = *ait->second;
  if (a.inFlight || a.queue.empty()) return;
  const QByteArray frame = std::move(a.queue.front());
  a.queue.pop_front();
  a.inFlight = true;
  cit->second->sock->write(frame);
}

void CastHTTPServer::stop() {
  post([this] { stopOnQueue(); });
}

void CastHTTPServer::stopOnQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (invalidated_) return;
  // From here on, broadcasts already posted return without sending.
  invalidated_ = true;
  // Forgotten before their connections close, so that closing them reports nothing to the owner.
  auto streams = std::exchange(viewers_, {});
  auto sockets = std::exchange(audioViewers_, {});
  // These loops walk local maps, so an erase from the members cannot upset them.
  for (const auto& [id, v] : streams) cancel(id);
  for (const auto& [id, a] : sockets) cancel(id);
  viewerCount_ = 0;
  lastChunk_.clear();
  haveLastChunk_ = false;
  fps_.store(0, std::memory_order_relaxed);
  // If forceClose runs during the grace time, listener_ is null by then and this delete does
  // nothing.
  after(kGraceSeconds, [this] {
    delete listener_;
    listener_ = nullptr;
  });
}

void CastHTTPServer::forceClose() {
  post([this] { forceCloseOnQueue(); });
}

// Does not return early when invalidated_ is set, so it can follow stop and cut the grace time
// short.
void CastHTTPServer::forceCloseOnQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  invalidated_ = true;
  auto streams = std::exchange(viewers_, {});
  auto sockets = std::exchange(audioViewers_, {});
  for (const auto& [id, v] : streams) cancel(id);
  for (const auto& [id, a] : sockets) cancel(id);
  delete listener_;
  listener_ = nullptr;
}
