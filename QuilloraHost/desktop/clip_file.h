#pragma once
// Single files moved through the clipboard. The phone pushes a file in base64 pieces, which is saved whole in
// the download folder and put on the clipboard; or it pulls the clipboard's first file, which goes back in
// base64 pieces. All calls come from the dispatcher on the main queue.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace base {
class SerialQueue;
}
namespace platform {
class Clipboard;
}

class ClipFile {
 public:
  // Sends one message object to the phone.
  using Reply = std::function<void(const QJsonObject&)>;
  // Calls `ready` on the main queue once the phone's connection can take another piece; never once that
  // connection is gone. An empty Room is always free.
  using Room = std::function<void(std::function<void()> ready)>;

  static constexpr qint64 kMaxFileBytes = 33'554'432;  // both directions
  static constexpr qint64 kMinPushBytes = 1;
  static constexpr qint64 kPieceBytes = 49'152;  // 65,536 base64 characters
  // About one pulled piece as a sealed line on the wire (its JSON, sealed, in base64).
  static constexpr qint64 kPieceLineBytes = 87'500;
  // A pull hands the connection its next piece only while fewer than this many pieces' bytes wait there.
  static constexpr qint64 kPiecesQueued = 4;
  // Pieces a pull holds read and encoded ahead of the connection.
  static constexpr size_t kPiecesAhead = 2;
  static constexpr int kMaxDuplicateNumber = 9'999;
  static inline const QString kFallbackName = QStringLiteral("clipboard.bin");
  static inline const QString kFolderName = QStringLiteral("Quillora");

  // clipboard: where a received file is put and a pulled file is found; it outlives this object.
  explicit ClipFile(platform::Clipboard& clipboard);
  ~ClipFile();
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;

  // `device`: the paired phone that sends the message. A transfer belongs to the phone that began it; pieces
  // and done from another phone are ignored like those of another id.
  void begin(const QString& id, const QString& name, qint64 size, const Reply& reply, const QString& device = {});
  void chunk(const QString& id, const QString& b64, const Reply& reply, const QString& device = {});
  void done(const QString& id, const Reply& reply, const QString& device = {});
  // Reads the file a piece at a time on the worker queue, holding at most kPiecesAhead pieces ahead of the
  // connection; the replies come in order on the main queue.
  void pull(const QString& id, const Reply& reply, Room room = {});

  // Drops the pulls still being sent. Their replies go to whichever phone is live, so the server calls this
  // when its connection is replaced or lost. An incoming transfer is not tied to a connection and stays.
  void cancelPulls();
  // Number of pulls still being sent.
  size_t pullsInProgress() const { return pulls_.size(); }
  // Pieces read and encoded that wait for room in the connection, over all pulls.
  size_t piecesWaiting() const;

  // The download folder ("Quillora" in the user's Downloads), created when missing; empty when the system
  // names no Downloads folder.
  static QString downloadDir();
  // The name a pushed file is saved under: the last path component, with backslashes read as separators and
  // trailing separators ignored; "", "." and ".." give the fallback name. nullopt for a name holding NUL,
  // another control character or a direction control (U+202A to U+202E, U+2066 to U+2069).
  static std::optional<QString> safeName(const QString& name);

 private:
  struct Pull;
  void preparePiece(const std::shared_ptr<Pull>& pull);
  void askRoom(const std::shared_ptr<Pull>& pull);
  void sendPiece(const std::shared_ptr<Pull>& pull);
  void finishPull(const std::shared_ptr<Pull>& pull);

  void endTransfer();

  // The incoming transfer. An explicit flag, since an empty id is a valid id.
  bool receiving_ = false;
  QString id_;
  QString owner_;  // device id of the phone that began it
  QString name_;
  qint64 size_ = 0;
  QByteArray data_;

  uint64_t nextPullKey_ = 0;
  std::map<uint64_t, std::shared_ptr<Pull>> pulls_;
  platform::Clipboard& clipboard_;
  std::unique_ptr<base::SerialQueue> worker_;
};
