/*
 * Turns captured sound chunks into ready-made JSON lines for one subscribed connection. start ends
 * the old capture, checks the grant and gives the capture a handler that holds the sender weakly
 * and the connection id by value, so it never touches the stream object from the capture's queue.
 */
#include "server/audio_stream.h"

#include "base/queue_check.h"

namespace {
constexpr char kHead[] = R"({"t":"aud","r":48000,"d":")";
constexpr char kTail[] = "\"}\n";
}  // namespace

AudioStream::AudioStream(platform::AudioSource& source, Granted granted, SendJson sendJson, SendLine sendLine)
    : granted_(std::move(granted)),
      sendJson_(std::move(sendJson)),
      sendLine_(std::make_shared<SendLine>(std::move(sendLine))),
      capture_(source, false) {}

AudioStream::~AudioStream() {
  sendLine_.reset();  // chunks still queued find the stream gone
  capture_.stop();
}

QByteArray AudioStream::line(QByteArrayView chunk) {
  // Base64 turns every started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  const qsizetype b64 = (chunk.size() + 2) / 3 * 4;
  QByteArray out;
  out.reserve(qsizetype(sizeof kHead - 1) + b64 + qsizetype(sizeof kTail - 1));
  out.append(kHead, sizeof kHead - 1);
  out.append(QByteArray::fromRawData(chunk.data(), chunk.size()).toBase64());
  out.append(kTail, sizeof kTail - 1);
  return out;
}

void AudioStream::start(quint64 connection) {
  QUILLORA_ON_MAIN();
  capture_.stop();
  // Cleared before the checks, so a refused start leaves no subscriber.
  subscriber_ = 0;
  if (connection == 0) return;
  if (!granted_ || !granted_()) {
    if (sendJson_) sendJson_(QJsonObject{{"t", "aud.err"}, {"err", "noperm"}}, connection);
    return;
  }
  subscriber_ = connection;
  std::weak_ptr<SendLine> weak = sendLine_;
  capture_.start([weak, connection](const QByteArray& chunk) {
    auto send = weak.lock();
    if (!send || !*send) return;
    (*send)(line(chunk), connection);
  });
}

void AudioStream::stop() {
  QUILLORA_ON_MAIN();
  capture_.stop();
  subscriber_ = 0;
}
