/*
 * Keeps the host's private key and id in identity.bin and its paired phones in devices.json.
 * Construction settles the identity: it loads the stored key, makes a new one after moving aside a
 * phone list tied to the old key, or falls back to a key for this run when a file cannot be
 * handled. Operations on the phones run on queue_, where stored() loads the list on demand and
 * commit() writes the file before it updates the cached list. Records that cannot be understood
 * are carried along in keptRecords_ and written back. PairedDevices holds a separate copy for
 * display, changed through setList().
 */
#include "protocol/identity.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimeZone>
#include <QUuid>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/queue_check.h"
#include "protocol/host_log.h"

namespace {

// The file is the 32-byte private scalar followed by the 16-byte host id, 32 + 16 = 48, with no
// header or version. Any other size counts as damage.
constexpr qsizetype kIdentityFileSize = 48;
constexpr qsizetype kScalarSize = 32;
// devices.json keeps dates as seconds since 2001-01-01 00:00:00 UTC; this is that moment in Unix time.
constexpr double kReferenceEpoch = 978307200.0;

// Not owned here. The release store pairs with the acquire load in shared(), so a thread that sees
// the pointer also sees the finished object behind it.
std::atomic<Identity*> g_sharedOverride{nullptr};

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Milliseconds are kept as a fraction: Unix time 978307201500 ms becomes 978307201.5 - 978307200 =
// 1.5.
double toReferenceSeconds(const QDateTime& t) { return double(t.toMSecsSinceEpoch()) / 1000.0 - kReferenceEpoch; }

QDateTime fromReferenceSeconds(double s) {
  // Rounded, not truncated: the sum of two doubles can land just under a whole millisecond, and
  // truncating would then move a date back by one each time it is loaded and saved. The result is
  // in UTC.
  return QDateTime::fromMSecsSinceEpoch(qRound64((s + kReferenceEpoch) * 1000.0), QTimeZone::utc());
}

// Only ENOENT gives missing, which lets a caller start afresh. failed says nothing about what the
// file holds, so callers must not take it as proof that the data is gone.
enum class ReadOutcome { ok, missing, failed };

// Reads a whole regular file without following a symbolic link. `err` holds errno on failure.
ReadOutcome readWhole(const QString& path, QByteArray& out, int& err, struct stat* st = nullptr) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP, which
  // loadIdentity() tells apart from other errors.
  int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  }
  struct stat local {};
  struct stat* s = st ? st : &local;
  // The facts come from the open descriptor, not the path, so the owner and mode a caller checks
  // belong to the very file whose bytes are read, even if the name is replaced meanwhile.
  if (::fstat(fd, s) != 0 || !S_ISREG(s->st_mode)) {
    err = S_ISDIR(s->st_mode) ? EISDIR : errno ? errno : EINVAL;
    ::close(fd);
    return ReadOutcome::failed;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return ReadOutcome::ok;
}

}  // namespace

Identity::Identity(const QString& directory) : dir_(directory) {
  // The folder has to exist and be closed to others before loadIdentity(), which may write a new
  // key into it.
  QDir().mkpath(dir_);
  ::chmod(nativePath(dir_).constData(), 0700);
  loadIdentity();
}

Identity::~Identity() = default;

Identity& Identity::shared() {
  // The override is looked at on each call, so it wins even after the real instance was made.
  // While it is set from the start, the user's own folder is never touched.
  if (Identity* o = g_sharedOverride.load(std::memory_order_acquire)) return *o;
  static Identity* instance = new Identity(supportDirectory());  // lives until the process ends
  return *instance;
}

void Identity::setSharedForTesting(Identity* identity) { g_sharedOverride.store(identity, std::memory_order_release); }

QString Identity::supportDirectory() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
  const QString dir = base + QStringLiteral("/Quillora Host");
  QDir().mkpath(dir);
  ::chmod(nativePath(dir).constData(), 0700);
  return dir;
}

QString Identity::filePath(const char* name) const { return dir_ + '/' + QLatin1String(name); }

// Replaces path in one step: readers find either the old content or the new, never a part. Returns
// false only when the old file is still in place, with the system's reason in why if given. The
// temporary file lies beside the target because rename() cannot cross file systems.
bool Identity::writePrivate(const QByteArray& bytes, const QString& path, QString* why) {
  const QString tmp = path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  const QByteArray tmpNative = nativePath(tmp);
  const auto fail = [&](bool removeTemp) {
    // Taken first, since unlink() may overwrite errno. For the same reason the callers below put
    // errno back after close().
    const int err = errno;
    if (removeTemp) ::unlink(tmpNative.constData());
    if (why) *why = errnoText(err);
    HostLog::write(QStringLiteral("QL1: could not write ") + QFileInfo(path).fileName());
    return false;
  };
  // O_EXCL makes the call fail rather than reuse something already at that name, and the mode
  // keeps the key unreadable to others from the first byte.
  int fd = ::open(tmpNative.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(false);
  qsizetype done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied to give the log a reason. It also
      // ends the loop, which would otherwise spin without progress.
      if (n == 0) errno = ENOSPC;
      const int err = errno;
      ::close(fd);
      errno = err;
      return fail(true);
    }
    done += n;
  }
  // The umask may have narrowed the mode further, never widened it; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return fail(true);
  }
  if (::close(fd) != 0) return fail(true);
  if (::rename(tmpNative.constData(), nativePath(path).constData()) != 0) return fail(true);
  // Make the rename itself durable, so a crash cannot bring back the old file.
  int dfd = ::open(nativePath(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so trouble with the folder's sync does not turn the
  // result into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

QString Identity::damagedStamp() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// Renames path to path.damaged-stamp and returns the new file name without its folder, or nullopt
// with the reason in why. If that name is taken it tries -2, -3 and so on up to -100, then gives
// up with the text for EEXIST. Nothing is copied, so after success the original name is free.
std::optional<QString> Identity::moveAside(const QString& path, const QString& stamp, QString* why) {
  const QByteArray from = nativePath(path);
  // Two damaged files within one second must not overwrite each other's copy.
  for (int n = 1; n <= 100; ++n) {
    QString to = path + QStringLiteral(".damaged-") + stamp;
    if (n > 1) to += '-' + QString::number(n);
    const QByteArray toNative = nativePath(to);
    int rc = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, toNative.constData(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE.
      struct stat st {};
      if (::lstat(toNative.constData(), &st) == 0) continue;
      rc = ::rename(from.constData(), toNative.constData());
    }
    if (rc == 0) {
      struct stat st {};
      // chmod() follows symbolic links, so the mode is changed only when the moved entry is itself
      // a regular file.
      if (::lstat(toNative.constData(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(toNative.constData(), 0600);
      return QFileInfo(to).fileName();
    }
    if (errno == EEXIST) continue;
    if (why) *why = errnoText(errno);
    return std::nullopt;
  }
  if (why) *why = errnoText(EEXIST);
  return std::nullopt;
}

// Ends in one of three ways: the stored key is loaded, a new key is made and saved, or persistent_
// is false and a key of this run is used, with temporaryWhy_ saying why. Runs from the constructor
// only, before other calls can reach the members, and so without queue_.
void Identity::loadIdentity() {
  const QString path = filePath("identity.bin");
  QByteArray bytes;
  int err = 0;
  struct stat st {};
  const ReadOutcome outcome = readWhole(path, bytes, err, &st);
  bool damaged = false;

  if (outcome == ReadOutcome::ok && st.st_uid != ::geteuid()) {
    // A key someone else could have planted (or read) is not our identity.
    HostLog::write(QStringLiteral("QL1: identity.bin does not belong to this user — replacing it"));
  } else if (outcome == ReadOutcome::ok) {
    if (bytes.size() == kIdentityFileSize) {
      // The right length is not enough: fromRaw() may still refuse the scalar, and that falls
      // through to the damaged case too.
      if (auto key = QL1::PrivateKey::fromRaw(QByteArrayView(bytes).first(kScalarSize))) {
        privateKey_ = *key;
        // The public key is not in the file but worked out from the private one, so the two cannot
        // disagree.
        publicKeyDER_ = privateKey_.publicKey().spki();
        hostID_ = QString::fromLatin1(bytes.mid(kScalarSize).toHex());
        // Mode 0644 & 077 gives 044, so the file is narrowed to 0600; 0600 & 077 gives 0 and
        // nothing is done.
        if (st.st_mode & 077) ::chmod(nativePath(path).constData(), 0600);
        return;
      }
    }
    damaged = true;
  } else if (outcome == ReadOutcome::failed && err != ELOOP) {
    // Permission or I/O trouble is not proof that the identity is gone: replacing the file here would
    // unpair every phone over a passing fault. Run with a key of this run only and leave the file alone.
    HostLog::write(QStringLiteral("QL1: could not read identity.bin (%1) — using a temporary identity for this run")
                       .arg(errnoText(err)));
    // This flag has three effects: devices.json is not moved aside below, the new key is not
    // written, and remember() refuses pairings. Both files thus stay as they are for the next
    // start.
    persistent_ = false;
    temporaryWhy_ = QStringLiteral("identity.bin could not be read (%1)").arg(errnoText(err));
  }
  // ELOOP: a symbolic link stands at the path; it is replaced (rename replaces the link, not its target).

  // From here the old key, if there was one, is gone for good. Nothing is written over what holds it.
  const QString stamp = damagedStamp();
  if (damaged) {
    QString why;
    if (auto aside = moveAside(path, stamp, &why)) {
      HostLog::write(QStringLiteral("QL1: identity.bin is damaged — moved it aside as ") + *aside);
    } else {
      HostLog::write(QStringLiteral("QL1: identity.bin is damaged and could not be moved aside (%1) — using a "
                                    "temporary identity for this run")
                         .arg(why));
      persistent_ = false;
      temporaryWhy_ = QStringLiteral("identity.bin is damaged and could not be moved aside (%1)").arg(why);
    }
  }
  // Comes before the new key is written. If the host stopped between the two steps in the other
  // order, the next start would load the new key beside phones paired with the old one. The test
  // of persistent_ keeps a temporary identity from retiring a list that is still good.
  if (persistent_ && !retireDevicesOfOldKey(stamp)) {
    persistent_ = false;
    temporaryWhy_ = QStringLiteral("devices.json of the old host identity could not be moved aside");
  }

  auto key = QL1::PrivateKey::generate();
  auto id = QL1::randomBytes(16);
  // The key and id members are left unset here, and nothing has been written to identity.bin.
  if (!key || !id) {
    HostLog::write(QStringLiteral("QL1: the secure random source failed — the host cannot pair or reconnect phones"));
    return;
  }
  privateKey_ = *key;
  publicKeyDER_ = privateKey_.publicKey().spki();
  hostID_ = QString::fromLatin1(id->toHex());
  if (persistent_) {
    QString why;
    // The order, scalar then id, must match how the file is taken apart above: bytes 0 to 31 and
    // 32 to 47.
    if (!writePrivate(privateKey_.rawScalar() + *id, path, &why)) {
      persistent_ = false;
      temporaryWhy_ = QStringLiteral("identity.bin could not be written (%1)").arg(why);
      HostLog::write(QStringLiteral("QL1: the new host identity is temporary: ") + temporaryWhy_);
    }
  }
  HostLog::write(QStringLiteral("QL1: generated a new host identity (") + hostID_.left(8) + QChar(0x2026) + ')');
}

// True means no phone of the old key is left under the name devices.json: there was no regular
// file, the list was empty, or it was moved aside. False means it is still there, and the caller
// must not save a new key.
bool Identity::retireDevicesOfOldKey(const QString& stamp) {
  const QString path = filePath("devices.json");
  struct stat st {};
  // A directory or link there is no list this host wrote; reading it fails on its own, and it is never written.
  if (::lstat(nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  QByteArray bytes;
  int err = 0;
  // Only a list that was read, decoded and found empty, with no kept records either, may stay. A
  // file that cannot be read or decoded might hold phones, so it is moved aside as well.
  if (readWhole(path, bytes, err) == ReadOutcome::ok) {
    QList<QByteArray> kept;
    const auto list = decodeDevices(bytes, &kept);
    if (list && list->isEmpty() && kept.isEmpty()) return true;  // no phones to lose
  }
  QString why;
  if (auto aside = moveAside(path, stamp, &why)) {
    HostLog::write(QStringLiteral("QL1: devices.json moved aside as ") + *aside +
                   QStringLiteral(" — its phones were paired with the old host identity and must pair again"));
    return true;
  }
  HostLog::write(QStringLiteral("QL1: devices.json could not be moved aside (%1) — using a temporary identity for "
                                "this run")
                     .arg(why));
  return false;
}

// ---- devices.json

QByteArray Identity::encodeDevices(const QList<Device>& list, const QList<QByteArray>& kept) {
  // Built by hand rather than as a QJsonArray so that kept records go back byte for byte; parsing
  // and re-encoding could alter numbers or key order. They come first, then the devices in list
  // order: one kept record 5 and one phone give [5,{...}].
  QByteArray out("[");
  const auto add = [&out](const QByteArray& record) {
    // A size above 1 means something already follows the opening bracket, so a comma is due.
    if (out.size() > 1) out.append(',');
    out.append(record);
  };
  for (const QByteArray& record : kept) add(record);
  for (const Device& d : list) {
    QJsonObject o{{QStringLiteral("dev"), d.dev},
                  {QStringLiteral("spk"), d.spk},
                  {QStringLiteral("name"), d.name},
                  {QStringLiteral("platform"), d.platform},
                  {QStringLiteral("pairedAt"), toReferenceSeconds(d.pairedAt)}};
    if (d.lastSeen) o.insert(QStringLiteral("lastSeen"), toReferenceSeconds(*d.lastSeen));
    add(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }
  out.append(']');
  return out;
}

namespace {

// The four characters JSON allows as white space between tokens; isspace() would accept more.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of each element of `json`, a document that parsed as one array, exactly as it stands there.
QList<QByteArray> arrayElementTexts(const QByteArray& json) {
  // Splits at commas outside strings and nested brackets. For [{"a":1}, 5] the first element
  // starts at index 1 and the comma at 8 is met at depth 0, giving mid(1, 7) = {"a":1}; the 5 at
  // index 10 ends at the closing bracket.
  QList<QByteArray> out;
  const qsizetype n = json.size();
  // Steps over a UTF-8 byte order mark, which would otherwise fail the test for the opening
  // bracket.
  qsizetype i = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (i < n && jsonSpace(json[i])) ++i;
  if (i >= n || json[i] != '[') return out;
  qsizetype start = -1;
  int depth = 0;
  bool inString = false;
  for (++i; i < n; ++i) {
    const char c = json[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote does not end the string and a
      // bracket or comma after it is not taken for structure.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (depth == 0 && (c == ',' || c == ']')) {
      // In an empty array no element was begun, start is still -1 and nothing is added.
      if (start >= 0) out.append(json.mid(start, i - start).trimmed());
      start = -1;
      if (c == ']') break;
      continue;
    }
    if (start < 0 && !jsonSpace(c)) start = i;
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
  }
  return out;
}

// A QJsonDocument holds only an array or object at its top, so the value is wrapped in an array
// and the brackets cut off: 5 becomes [5], and mid(1, 3 - 2) is 5 again.
QByteArray compactText(const QJsonValue& v) {
  const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

}  // namespace

// nullopt means the text is not a JSON array at all; an empty list means it is one without usable
// records. Callers treat the two differently. Elements that do not fit go to unreadable, if given,
// and do not spoil the rest.
std::optional<QList<Identity::Device>> Identity::decodeDevices(const QByteArray& json, QList<QByteArray>* unreadable) {
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  const QJsonArray arr = doc.array();
  QList<QByteArray> texts;
  if (unreadable) {
    // texts and arr are indexed together below, so the raw texts are used only when both have the
    // same number of elements.
    texts = arrayElementTexts(json);
    if (texts.size() != arr.size()) texts.clear();  // not split as the parser saw it: fall back to re-encoding
    unreadable->clear();
  }
  QList<Device> list;
  for (qsizetype i = 0; i < arr.size(); ++i) {
    const QJsonValue& v = arr[i];
    const QJsonObject o = v.toObject();
    const QJsonValue dev = o.value(QLatin1String("dev")), spk = o.value(QLatin1String("spk")),
                     name = o.value(QLatin1String("name")), plat = o.value(QLatin1String("platform")),
                     paired = o.value(QLatin1String("pairedAt")), seen = o.value(QLatin1String("lastSeen"));
    // Checks types only. Whether spk is valid base64 shows later, in device(), which passes over a
    // phone whose key does not decode.
    if (!v.isObject() || !dev.isString() || !spk.isString() || !name.isString() || !plat.isString() ||
        !paired.isDouble()) {
      // Perhaps written by another version of the host: not ours to use, nor to destroy.
      if (unreadable) unreadable->append(texts.isEmpty() ? compactText(v) : texts[i]);
      continue;
    }
    Device d{dev.toString(), spk.toString(), name.toString(), plat.toString(), fromReferenceSeconds(paired.toDouble()),
             std::nullopt};
    // An unreadable optional date only loses the date, not the phone.
    if (seen.isDouble()) d.lastSeen = fromReferenceSeconds(seen.toDouble());
    list.append(std::move(d));
  }
  return list;
}

// The cached list, loaded on first use. The reference is good only on queue_, so callers copy it
// before changing anything. While the file is unreadable the list is empty and devicesUnreadable_
// holds the reason, which also bars saveDevices() from writing.
QList<Identity::Device>& Identity::stored() {
  QUILLORA_ON_QUEUE(queue_);
  // A list that loaded, or a file that was missing, is cached for good. After a failed read each
  // call tries the file again, so a passing fault heals without a restart.
  if (stored_ && devicesUnreadable_.isEmpty()) return *stored_;
  if (!stored_) stored_.emplace();
  const QString path = filePath("devices.json");
  QByteArray bytes;
  int err = 0;
  const ReadOutcome outcome = readWhole(path, bytes, err);
  QString unreadable;
  if (outcome == ReadOutcome::failed) {
    // Not proof that the list is gone: leave the file alone and read it again on the next operation.
    unreadable = QStringLiteral("devices.json could not be read (%1)").arg(errnoText(err));
    // Since each call retries, the fault is logged only when its text differs from the last one.
    // devicesUnreadable_ is therefore updated at the end, after the comparisons.
    if (devicesUnreadable_ != unreadable)
      HostLog::write(QStringLiteral("QL1: could not read devices.json (%1)").arg(errnoText(err)));
  } else if (outcome == ReadOutcome::ok) {
    QList<QByteArray> kept;
    auto list = decodeDevices(bytes, &kept);
    if (!list) {
      // Kept as it is, before anything is written at its name: it may still be mended by hand.
      QString why;
      if (auto aside = moveAside(path, damagedStamp(), &why)) {
        HostLog::write(QStringLiteral("QL1: devices.json is damaged — moved it aside as ") + *aside +
                       QStringLiteral(" and starting with no paired phones"));
      } else {
        unreadable = QStringLiteral("devices.json is damaged and could not be moved aside (%1)").arg(why);
        if (devicesUnreadable_ != unreadable) HostLog::write(QStringLiteral("QL1: ") + unreadable);
      }
    } else {
      if (!kept.isEmpty())
        HostLog::write(QStringLiteral("QL1: skipped %1 unreadable record(s) in devices.json — they stay in the file")
                           .arg(kept.size()));
      *stored_ = std::move(*list);
      // encodeDevices() writes these back on each save; without them the first save would delete
      // the records skipped here.
      keptRecords_ = std::move(kept);
    }
  }
  devicesUnreadable_ = unreadable;
  return *stored_;
}

// Relies on stored() having run earlier in the same queue block, so that devicesUnreadable_ and
// keptRecords_ describe the file about to be replaced.
Identity::Saved Identity::saveDevices(const QList<Device>& list) {
  QUILLORA_ON_QUEUE(queue_);
  if (!devicesUnreadable_.isEmpty()) {
    HostLog::write(QStringLiteral("QL1: devices.json could not be read — not overwriting it"));
    return base::unexpected(devicesUnreadable_);
  }
  QString why;
  if (!writePrivate(encodeDevices(list, keptRecords_), filePath("devices.json"), &why))
    return base::unexpected(QStringLiteral("devices.json could not be written (%1)").arg(why));
  return {};
}

Identity::Saved Identity::commit(QList<Device> next) {
  QUILLORA_ON_QUEUE(queue_);
  // Disk first, memory second: after a failed write the cached list still matches the file.
  // stored_ must already hold a list, so stored() has to be called before this.
  Saved saved = saveDevices(next);
  if (saved) *stored_ = std::move(next);
  return saved;
}

QList<Identity::Device> Identity::devices() {
  QList<Device> copy;
  queue_.sync([&] { copy = stored(); });
  return copy;
}

Identity::Saved Identity::remember(const Device& device) {
  Saved saved;
  queue_.sync([&] {
    // A phone paired with a key of this run only would be refused after the next start.
    if (!persistent_) {
      saved = base::unexpected(QStringLiteral("the host identity is temporary: ") + temporaryWhy_);
      return;
    }
    QList<Device> next = stored();
    // Pairing again replaces the old entry and moves the phone to the end: ids 1, 2 with 1 paired
    // anew become 2, 1. The work is on a copy, so if saving fails the earlier pairing stands.
    next.removeIf([&](const Device& d) { return d.dev == device.dev; });
    next.append(device);
    saved = commit(std::move(next));
  });
  if (saved) {
    HostLog::write(QStringLiteral("QL1: paired with ") + device.name + QStringLiteral(" (") + device.platform + ')');
  } else {
    HostLog::write(QStringLiteral("QL1: could not save the pairing with ") + device.name + QStringLiteral(" — ") +
                   saved.error());
  }
  return saved;
}

Identity::Saved Identity::forget(const QString& dev) {
  // An id that is not in the list leaves this at its default, success: nothing is written or
  // logged, since the wanted state already holds.
  Saved saved;
  queue_.sync([&] {
    QList<Device> next = stored();
    for (qsizetype i = 0; i < next.size(); ++i) {
      if (next[i].dev != dev) continue;
      // Copied now because the entry is gone from the list by the time the log line is built.
      const QString name = next[i].name;
      next.removeAt(i);
      saved = commit(std::move(next));
      HostLog::write(saved ? QStringLiteral("QL1: removed paired device ") + name
                           : QStringLiteral("QL1: could not remove paired device ") + name + QStringLiteral(" — ") +
                                 saved.error());
      return;
    }
  });
  return saved;
}

Identity::Saved Identity::forgetAll() {
  Saved saved;
  queue_.sync([&] {
    // Called for its effects: it makes sure stored_ holds a list for commit() to replace and
    // brings devicesUnreadable_ up to date before it is saved below.
    stored();
    // The user asked for an empty list, whatever the file held; should that not reach the disk, the file
    // stays as unreadable (and unwritten) as it was.
    const QString wasUnreadable = devicesUnreadable_;
    // saveDevices() refuses to write while this is set, so it is cleared for this one write.
    devicesUnreadable_.clear();
    saved = commit({});
    if (!saved) devicesUnreadable_ = wasUnreadable;
    HostLog::write(saved ? QStringLiteral("QL1: removed all paired devices")
                         : QStringLiteral("QL1: could not remove all paired devices — ") + saved.error());
  });
  return saved;
}

void Identity::noteSeen(const QString& dev) {
  queue_.sync([&] {
    QList<Device> next = stored();
    for (qsizetype i = 0; i < next.size(); ++i) {
      if (next[i].dev != dev) continue;
      next[i].lastSeen = QDateTime::currentDateTimeUtc();
      // The outcome is not passed on: a lost date is no reason to turn a phone away. If the write
      // fails, the cached entry keeps its earlier date too. Each call rewrites and syncs the whole
      // file.
      commit(std::move(next));
      return;
    }
  });
}

// Finds the phone behind a tag without being told its id: for each stored key the tag expected for
// this nonce is worked out and compared. Returns a copy of the first match, or nullopt if no key
// gives the tag.
std::optional<Identity::Device> Identity::device(QByteArrayView tag, QByteArrayView nonce) {
  std::optional<Device> found;
  queue_.sync([&] {
    for (const Device& d : stored()) {
      auto spk = base::base64DecodeStrict(d.spk.toUtf8());
      if (!spk) continue;
      auto expected = QL1::deviceTag(nonce, *spk);
      // An ordinary comparison stops at the first differing byte, and its duration would tell how
      // much of a guessed tag was right.
      if (expected && QL1::constantTimeEqual(*expected, tag)) {
        found = d;
        return;
      }
    }
  });
  return found;
}

// ---- PairedDevices

PairedDevices& PairedDevices::shared() {
  // Takes the list as it is at first use. Later pairings and removals in Identity do not reach it
  // by themselves; they have to be handed to setList().
  static PairedDevices* instance = new PairedDevices(Identity::shared().devices());  // lives until exit
  return *instance;
}

PairedDevices::PairedDevices(QList<Identity::Device> initial, QObject* parent)
    : QObject(parent), list_(std::move(initial)) {}

void PairedDevices::setList(const QList<Identity::Device>& list) {
  // An equal list sends no signal, so views are not rebuilt for nothing. A change in lastSeen
  // alone is enough to count as different if the comparison of devices covers it.
  if (list == list_) return;
  list_ = list;
  emit listChanged();
}

// One map per phone, in list order. The key spk is left out, and lastSeen is absent rather than
// null for a phone without that date, so a view has to allow for the missing entry.
QVariantList PairedDevices::listForDisplay() const {
  QVariantList out;
  for (const auto& d : list_) {
    QVariantMap m{{QStringLiteral("dev"), d.dev},
                  {QStringLiteral("name"), d.name},
                  {QStringLiteral("platform"), d.platform},
                  {QStringLiteral("pairedAt"), d.pairedAt}};
    if (d.lastSeen) m.insert(QStringLiteral("lastSeen"), *d.lastSeen);
    out.append(m);
  }
  return out;
}
