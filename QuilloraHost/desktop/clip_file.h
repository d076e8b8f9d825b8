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

class ClipFile {
 public:
  // Sends one message object to the phone.
  using Reply = std::function<void(const QJsonObject&)>;

  static constexpr qint64 kMaxFileBytes = 33'554'432;  // both directions
  static constexpr qint64 kMinPushBytes = 1;
  static constexpr qint64 kPieceBytes = 49'152;  // 65,536 base64 characters
  static constexpr int kMaxDuplicateNumber = 9'999;
  static inline const QString kFallbackName = QStringLiteral("clipboard.bin");
  static inline const QString kFolderName = QStringLiteral("Quillora");

  ClipFile();
  ~ClipFile();
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;

  void begin(const QString& id, const QString& name, qint64 size, const Reply& reply);
  void chunk(const QString& id, const QString& b64, const Reply& reply);
  void done(const QString& id, const Reply& reply);
  // Reading and encoding run on the worker queue; the replies still come in order on the main queue.
  void pull(const QString& id, const Reply& reply);

  // Drops the pulls still being sent. Their replies go to whichever phone is live, so the server calls this
  // when its connection is replaced or lost. An incoming transfer is not tied to a connection and stays.
  void cancelPulls();
  // Number of pulls still being sent.
  size_t pullsInProgress() const { return pulls_.size(); }

  // The download folder ("Quillora" in the user's Downloads), created when missing; empty when the system
  // names no Downloads folder.
  static QString downloadDir();
  // The name a pushed file is saved under: the last path component, with backslashes read as separators and
  // trailing separators ignored; "", "." and ".." give the fallback name. nullopt for a name holding NUL or
  // another control character.
  static std::optional<QString> safeName(const QString& name);

 private:
  struct Pull;
  void pumpPull(const std::shared_ptr<Pull>& pull);
  void finishPull(const std::shared_ptr<Pull>& pull);

  void endTransfer();

  // The incoming transfer. An explicit flag, since an empty id is a valid id.
  bool receiving_ = false;
  QString id_;
  QString name_;
  qint64 size_ = 0;
  QByteArray data_;

  uint64_t nextPullKey_ = 0;
  std::map<uint64_t, std::shared_ptr<Pull>> pulls_;
  std::unique_ptr<base::SerialQueue> worker_;
};
