#include "server/handlers/clipboard_handler.h"

#include "platform/clipboard.h"
#include "protocol/host_log.h"
#include "server/phone_channel.h"

using C = InputEvent::Case;

ClipboardHandler::ClipboardHandler(PhoneChannel& phone) : phone_(phone) {}

void ClipboardHandler::reset() { clipFile_.cancelPulls(); }

void ClipboardHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::clipSet:
      onClipSet(ev.as<InputEvent::ClipSet>());
      return;
    case C::clipGet:
      onClipGet(ev.as<InputEvent::ClipGet>());
      return;
    default:
      onClipFile(ev);
      return;
  }
}

void ClipboardHandler::onClipSet(const InputEvent::ClipSet& m) {
  HostLog::write(QStringLiteral("clipboard set"));
  if (m.string.toUtf8().size() > kMaxClipboardBytes) return;
  platform::clipboard().setText(m.string);
}

void ClipboardHandler::onClipGet(const InputEvent::ClipGet& m) {
  HostLog::write(QStringLiteral("clipboard get"));
  QJsonObject reply{{"t", "clip"}};
  if (m.id) reply.insert("id", qint64(*m.id));
  const QString text = platform::clipboard().text().value_or(QString());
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
  // Replies are bound to the asking connection: a pull is still being sent when its phone may be gone.
  const ClipFile::Reply reply = [w = anchor_.handle(), from = phone_.liveConnection()](const QJsonObject& msg) {
    if (ClipboardHandler* s = w.get()) s->phone_.send(msg, from);
  };
  switch (ev.kind()) {
    case C::clipFilePush: {
      const auto& m = ev.as<InputEvent::ClipFilePush>();
      clipFile_.begin(m.id, m.name, m.size, reply);
      break;
    }
    case C::clipFileChunk: {
      const auto& m = ev.as<InputEvent::ClipFileChunk>();
      clipFile_.chunk(m.id, m.data, reply);
      break;
    }
    case C::clipFileDone:
      clipFile_.done(ev.as<InputEvent::ClipFileDone>().id, reply);
      break;
    case C::clipFilePull:
      clipFile_.pull(ev.as<InputEvent::ClipFilePull>().id, reply);
      break;
    default:
      break;
  }
}
