#pragma once
// Cuts the phone's byte stream into lines and bounds how much of an unfinished line it keeps. A stranger
// whose session has not opened sends only small handshake lines, so it gets 64 KiB of our memory; an open
// session may carry a 4 MiB clipboard or file chunk. The live connection and every connection on probation
// frame through this one class, so the limits and their log lines exist once.
#include <QByteArray>
#include <QByteArrayView>
#include <optional>

class LineFramer {
 public:
  static constexpr qsizetype kMaxPreSessionLine = 64 * 1024;
  static constexpr qsizetype kMaxSessionLine = 4 * 1024 * 1024;

  void append(const QByteArray& bytes) { buffer_.append(bytes); }

  // Hands each complete, non-empty line (without its line feed) to onLine until it returns false; the
  // consumed prefix is removed once at the end, so a read of many small lines stays linear. A line is a
  // view into the buffer: valid only during its call.
  template <class OnLine>
  void drain(OnLine&& onLine) {
    qsizetype pos = 0;
    for (;;) {
      const qsizetype nl = buffer_.indexOf('\n', pos);
      if (nl < 0) break;
      const QByteArrayView line(buffer_.constData() + pos, nl - pos);
      pos = nl + 1;
      if (line.isEmpty()) continue;
      if (!onLine(line)) break;
    }
    if (pos > 0) buffer_.remove(0, pos);
  }

  // False (after logging why and dropping what was held) when the unfinished line passed the limit for
  // the session's state: the caller closes the connection.
  bool withinLimit(bool sessionOpen);

  // The first complete, non-empty line held (without taking it), or none.
  std::optional<QByteArrayView> firstLine() const {
    for (qsizetype pos = 0, nl; (nl = buffer_.indexOf('\n', pos)) >= 0; pos = nl + 1) {
      if (nl > pos) return QByteArrayView(buffer_.constData() + pos, nl - pos);
    }
    return std::nullopt;
  }
  qsizetype pending() const { return buffer_.size(); }
  void clear() { buffer_.clear(); }

 private:
  QByteArray buffer_;
};
