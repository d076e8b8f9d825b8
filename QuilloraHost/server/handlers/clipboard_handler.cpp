#include "server/handlers/clipboard_handler.h"

#include "platform/clipboard.h"
#include "protocol/host_log.h"
#include "server/phone_channel.h"

using C = InputEvent::Case;

ClipboardHandler::ClipboardHandler(PhoneChannel& phone, platform::Clipboard& clipboard)
    : phone_(phone), clipboard_(clipboard), clipFile_(clipboard) {}

void ClipboardHandler::reset() { clipFile_.cancelPulls(); }

void ClipboardHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::clipSet: onClipSet(ev.as<InputEvent::ClipSet>()); return;
    case C::clipGet: onClipGet(ev.as<InputEvent::ClipGet>()); return;
    default: onClipFile(ev); return;
  }
}

void ClipboardHandler::onClipSet(const InputEvent::ClipSet& m) {
  HostLog::write(QStringLiteral("clipboard set"));
  if (m.string.toUtf8().size() > kMaxClipboardBytes) return;
  clipboard_.setText(m.string);
}

void ClipboardHandler::onClipGet(const InputEvent::ClipGet& m) {
  HostLog::write(QStringLiteral("clipboard get"));
  QJsonObject reply{{"t", "clip"}};
  if (m.id) reply.insert("id", qint64(*m.id));
  const QString text = clipboard_.text().value_or(QString());
  if (text.isEmpty()) {
    reply.insert("err", "empty");
  } else if (text.toUtf8().size() > kMaxClipboardBytes) {
    reply.insert("err", "toolarge");
  } else {
    reply.insert("s", text);
  }
  phone_.send(reply);
}

void ClipboardHandler::onClipFile(const InputEvent& ev) {
  const PhoneChannel::ConnectionId from = phone_.liveConnection();
  // Replies are bound to the asking connection: a pull is still being sent when its phone may be gone.
  const ClipFile::Reply reply = [w = anchor_.handle(), from](const QJsonObject& msg) {
    if (ClipboardHandler* s = w.get()) s->phone_.send(msg, from);
  };
  // A transfer belongs to the paired phone that began it, over whichever of its connections.
  const QString device = phone_.deviceId();
  switch (ev.kind()) {
    case C::clipFilePush: {
      const auto& m = ev.as<InputEvent::ClipFilePush>();
      clipFile_.begin(m.id, m.name, m.size, reply, device);
      break;
    }
    case C::clipFileChunk: {
      const auto& m = ev.as<InputEvent::ClipFileChunk>();
      clipFile_.chunk(m.id, m.data, reply, device);
      break;
    }
    case C::clipFileDone: clipFile_.done(ev.as<InputEvent::ClipFileDone>().id, reply, device); break;
    case C::clipFilePull: {
      // A pull waits for room in the connection's output, so a phone that does not read costs a few pieces.
      ClipFile::Room room = [w = anchor_.handle(), from](std::function<void()> ready) {
        if (ClipboardHandler* s = w.get())
          s->phone_.whenOutputBelow(from, ClipFile::kPiecesQueued * ClipFile::kPieceLineBytes, std::move(ready));
      };
      clipFile_.pull(ev.as<InputEvent::ClipFilePull>().id, reply, std::move(room));
      break;
    }
    default: break;
  }
}
