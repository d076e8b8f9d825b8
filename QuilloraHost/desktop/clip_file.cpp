#include "desktop/clip_file.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/queue_check.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "platform/clipboard.h"
#include "protocol/host_log.h"

namespace {

QJsonObject message(const char* type, const QString& id) {
  QJsonObject o;
  o.insert(QStringLiteral("t"), QLatin1String(type));
  o.insert(QStringLiteral("id"), id);
  return o;
}

QJsonObject error(const QString& id, const char* reason) {
  QJsonObject o = message("clip.file.err", id);
  o.insert(QStringLiteral("reason"), QLatin1String(reason));
  return o;
}

// "notes.txt" -> ("notes", "txt"); a leading dot starts a hidden name, not an extension.
std::pair<QString, QString> splitExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) return {name, QString()};
  return {name.left(dot), name.mid(dot + 1)};
}

QString numberedName(const QString& name, int n) {
  const auto [stem, ext] = splitExtension(name);
  QString out = stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')');
  if (!ext.isEmpty()) out += QLatin1Char('.') + ext;
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool writeAll(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qint64 left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

struct SavedFile {
  QString path;
  QString name;
};

// Creates the file exclusively, never through a symlink, taking "name (n).ext" while the name is taken, so
// neither a planted link nor a racing writer can redirect or clobber the write.
std::optional<SavedFile> saveExclusively(const QString& folder, const QString& name, const QByteArray& data) {
  if (folder.isEmpty()) return std::nullopt;
  Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  for (int n = 1; n <= ClipFile::kMaxDuplicateNumber; ++n) {
    const QString candidate = n == 1 ? name : numberedName(name, n);
    const QByteArray encoded = QFile::encodeName(candidate);
    const int fd = ::openat(dir.get(), encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    Fd file(fd);
    if (!writeAll(file.get(), data)) {
      ::unlinkat(dir.get(), encoded.constData(), 0);
      return std::nullopt;
    }
    return SavedFile{QDir(folder).absoluteFilePath(candidate), candidate};
  }
  return std::nullopt;
}

// A pulled file: the one regular file that was measured. Each piece opens it anew, so a pull holds no
// descriptor while it waits for the phone, however many pulls wait.
struct Source {
  QByteArray path;
  dev_t dev = 0;
  ino_t ino = 0;
  qint64 size = 0;
};

// The file behind `path` when it is a regular file, `expected` (when given) names the same file, and the
// descriptor is open on it: a FIFO or a device is never opened for reading, one swapped in later never read.
std::optional<int> openRegular(const QByteArray& path, struct stat& st, const Source* expected) {
  if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (expected && (st.st_dev != expected->dev || st.st_ino != expected->ino))) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Only a regular file of at most the limit is taken: a FIFO, a device or a file too large is refused before a
// byte is read.
std::shared_ptr<const Source> measure(const QString& path) {
  auto src = std::make_shared<Source>();
  src->path = QFile::encodeName(path);
  struct stat st {};
  const std::optional<int> fd = openRegular(src->path, st, nullptr);
  if (!fd) return nullptr;
  ::close(*fd);
  if (st.st_size > ClipFile::kMaxFileBytes) return nullptr;
  src->dev = st.st_dev;
  src->ino = st.st_ino;
  src->size = static_cast<qint64>(st.st_size);
  return src;
}

// Exactly `len` bytes at `at` of the measured file; nullopt when it is no longer that file, it ended sooner
// (it shrank) or a read failed.
std::optional<QByteArray> readPiece(const Source& src, qint64 at, qint64 len) {
  struct stat st {};
  const std::optional<int> opened = openRegular(src.path, st, &src);
  if (!opened) return std::nullopt;
  Fd fd(*opened);
  QByteArray buf(static_cast<qsizetype>(len), Qt::Uninitialized);
  qint64 got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd.get(), buf.data() + got, static_cast<size_t>(len - got), static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += n;
  }
  return buf;
}

}  // namespace

struct ClipFile::Pull {
  QString id;
  Reply reply;
  Room room;
  QString name;
  std::shared_ptr<const Source> source;
  qint64 pieces = 0;
  qint64 sent = 0;
  qint64 prepared = 0;  // pieces handed to the worker
  bool preparing = false;
  bool askedRoom = false;
  // Pieces read and encoded, in order, that wait for room in the connection.
  std::deque<QJsonObject> ready;
  bool cancelled = false;
  uint64_t key = 0;
};

ClipFile::ClipFile(platform::Clipboard& clipboard)
    : clipboard_(clipboard), worker_(std::make_unique<base::SerialQueue>("quillora.clipfile")) {}

ClipFile::~ClipFile() {
  cancelPulls();
  worker_.reset();  // finishes queued work; its results find no pull and are dropped
}

std::optional<QString> ClipFile::safeName(const QString& name) {
  // Direction embeddings, overrides and isolates are as bad as control characters: "\u202Egnp.exe" shows as
  // "exe.png" in the file manager.
  for (QChar c : name) {
    const char16_t u = c.unicode();
    if (c.category() == QChar::Other_Control || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
      return std::nullopt;
  }
  QString n = name;
  n.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (n.endsWith(QLatin1Char('/'))) n.chop(1);
  n = n.mid(n.lastIndexOf(QLatin1Char('/')) + 1);
  if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String("..")) return kFallbackName;
  return n;
}

QString ClipFile::downloadDir() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (downloads.isEmpty()) return QString();
  const QString folder = QDir(downloads).absoluteFilePath(kFolderName);
  QDir().mkpath(folder);
  return folder;
}

void ClipFile::begin(const QString& id, const QString& name, qint64 size, const Reply& reply, const QString& device) {
  QUILLORA_ON_MAIN();
  if (size < kMinPushBytes || size > kMaxFileBytes) {
    reply(error(id, "toolarge"));
    return;
  }
  const std::optional<QString> safe = safeName(name);
  if (!safe) {
    reply(error(id, "corrupt"));
    return;
  }
  receiving_ = true;
  id_ = id;
  owner_ = device;
  name_ = *safe;
  size_ = size;
  data_ = QByteArray();
  data_.reserve(static_cast<qsizetype>(size));
  reply(message("clip.file.ok", id));
}

void ClipFile::chunk(const QString& id, const QString& b64, const Reply& reply, const QString& device) {
  QUILLORA_ON_MAIN();
  if (!receiving_ || id != id_ || device != owner_) return;
  const std::optional<QByteArray> bytes = base::base64DecodeStrict(b64.toLatin1());
  // toLatin1 maps characters above U+00FF to '?', which the strict decoder refuses.
  if (bytes && data_.size() + bytes->size() <= size_) {
    data_.append(*bytes);
    return;
  }
  endTransfer();
  reply(error(id, "corrupt"));
}

void ClipFile::done(const QString& id, const Reply& reply, const QString& device) {
  QUILLORA_ON_MAIN();
  if (!receiving_ || id != id_ || device != owner_) return;
  // Fewer bytes than announced is a broken transfer (a dropped connection, a lost piece): nothing of it is kept.
  if (data_.size() < size_) {
    HostLog::write(QStringLiteral("clipboard file ended short: %1 (%2 of %3 bytes) — not saved")
                       .arg(name_)
                       .arg(data_.size())
                       .arg(size_));
    reply(error(id, "corrupt"));
    endTransfer();
    return;
  }
  const std::optional<SavedFile> saved = saveExclusively(downloadDir(), name_, data_);
  if (!saved) {
    reply(error(id, "write"));
    endTransfer();
    return;
  }
  clipboard_.setFiles({QUrl::fromLocalFile(saved->path)});
  HostLog::write(QStringLiteral("clipboard file saved: %1 (%2 bytes)").arg(saved->name).arg(data_.size()));
  QJsonObject ok = message("clip.file.saved", id);
  ok.insert(QStringLiteral("path"), saved->path);
  reply(ok);
  endTransfer();
}

void ClipFile::endTransfer() {
  receiving_ = false;
  id_.clear();
  owner_.clear();
  data_ = QByteArray();
}

void ClipFile::pull(const QString& id, const Reply& reply, Room room) {
  QUILLORA_ON_MAIN();
  const std::optional<QUrl> url = clipboard_.firstFileUrl();
  if (!url || !url->isLocalFile()) {
    reply(error(id, "nofile"));
    return;
  }
  auto p = std::make_shared<Pull>();
  p->id = id;
  p->reply = reply;
  p->room = std::move(room);
  p->key = nextPullKey_++;
  const QString path = url->toLocalFile();
  p->name = QFileInfo(path).fileName();
  pulls_.emplace(p->key, p);
  std::weak_ptr<Pull> weak = p;
  worker_->async([this, weak, path] {
    std::shared_ptr<const Source> src = measure(path);
    base::mainQueue().async([this, weak, src = std::move(src)] {
      auto pull = weak.lock();
      if (!pull || pull->cancelled) return;  // a live pull implies this ClipFile is alive
      if (!src) {
        pull->reply(error(pull->id, "toolarge"));
        pulls_.erase(pull->key);
        return;
      }
      pull->source = src;
      pull->pieces = (src->size + kPieceBytes - 1) / kPieceBytes;
      QJsonObject meta = message("clip.file.meta", pull->id);
      meta.insert(QStringLiteral("name"), pull->name);
      meta.insert(QStringLiteral("size"), src->size);
      pull->reply(meta);
      if (pull->cancelled) return;
      if (pull->pieces == 0) {
        finishPull(pull);
        return;
      }
      preparePiece(pull);
    });
  });
}

// Keeps up to kPiecesAhead pieces read ahead of the connection, one worker task at a time, so that the next
// piece is encoded while the last one is sent.
void ClipFile::preparePiece(const std::shared_ptr<Pull>& pull) {
  if (pull->preparing || pull->prepared == pull->pieces ||
      pull->prepared - pull->sent >= static_cast<qint64>(kPiecesAhead))
    return;
  pull->preparing = true;
  const qint64 seq = pull->prepared++;
  std::weak_ptr<Pull> weak = pull;
  worker_->async([this, weak, src = pull->source, id = pull->id, seq] {
    const qint64 at = seq * kPieceBytes;
    std::optional<QByteArray> bytes = readPiece(*src, at, std::min(kPieceBytes, src->size - at));
    std::optional<QJsonObject> piece;
    if (bytes) {
      piece = message("clip.file.chunk", id);
      piece->insert(QStringLiteral("seq"), seq);
      piece->insert(QStringLiteral("data"), QString::fromLatin1(base::base64Encode(*bytes)));
    }
    base::mainQueue().async([this, weak, piece = std::move(piece)]() mutable {
      auto pull = weak.lock();
      if (!pull || pull->cancelled) return;
      pull->preparing = false;
      if (!piece) {
        // The phone already has the size; a file that shrank or was replaced must not end in "done".
        HostLog::write(QStringLiteral("clipboard file changed while read: %1 (%2 bytes announced) — not sent")
                           .arg(pull->name)
                           .arg(pull->source->size));
        pull->reply(error(pull->id, "toolarge"));
        pulls_.erase(pull->key);
        return;
      }
      pull->ready.push_back(std::move(*piece));
      preparePiece(pull);
      askRoom(pull);
    });
  });
}

void ClipFile::askRoom(const std::shared_ptr<Pull>& pull) {
  if (pull->askedRoom || pull->ready.empty()) return;
  if (!pull->room) {
    sendPiece(pull);
    return;
  }
  pull->askedRoom = true;
  std::weak_ptr<Pull> weak = pull;
  pull->room([this, weak] {
    auto p = weak.lock();
    if (!p || p->cancelled) return;
    p->askedRoom = false;
    sendPiece(p);
  });
}

void ClipFile::sendPiece(const std::shared_ptr<Pull>& pull) {
  const QJsonObject piece = std::move(pull->ready.front());
  pull->ready.pop_front();
  pull->reply(piece);
  ++pull->sent;
  if (pull->cancelled) return;
  if (pull->sent == pull->pieces) {
    finishPull(pull);
    return;
  }
  preparePiece(pull);
  askRoom(pull);
}

void ClipFile::finishPull(const std::shared_ptr<Pull>& pull) {
  pull->reply(message("clip.file.done", pull->id));
  HostLog::write(QStringLiteral("clipboard file sent: %1 (%2 bytes)").arg(pull->name).arg(pull->source->size));
  pulls_.erase(pull->key);
}

size_t ClipFile::piecesWaiting() const {
  QUILLORA_ON_MAIN();
  size_t n = 0;
  for (const auto& [key, pull] : pulls_) n += pull->ready.size();
  return n;
}

void ClipFile::cancelPulls() {
  QUILLORA_ON_MAIN();
  for (auto& [key, pull] : pulls_) pull->cancelled = true;
  pulls_.clear();
}
