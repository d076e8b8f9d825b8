#include "protocol/identity.h"

#include <fcntl.h>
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
#include "protocol/host_log.h"

namespace {

constexpr qsizetype kIdentityFileSize = 48;
constexpr qsizetype kScalarSize = 32;
// devices.json keeps dates as seconds since 2001-01-01 00:00:00 UTC; this is that moment in Unix time.
constexpr double kReferenceEpoch = 978307200.0;

std::atomic<Identity*> g_sharedOverride{nullptr};

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

double toReferenceSeconds(const QDateTime& t) { return double(t.toMSecsSinceEpoch()) / 1000.0 - kReferenceEpoch; }

QDateTime fromReferenceSeconds(double s) {
  return QDateTime::fromMSecsSinceEpoch(qRound64((s + kReferenceEpoch) * 1000.0), QTimeZone::utc());
}

enum class ReadOutcome { ok, missing, failed };

// Reads a whole regular file without following a symbolic link. `err` holds errno on failure.
ReadOutcome readWhole(const QString& path, QByteArray& out, int& err, struct stat* st = nullptr) {
  int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  }
  struct stat local {};
  struct stat* s = st ? st : &local;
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
  QDir().mkpath(dir_);
  ::chmod(nativePath(dir_).constData(), 0700);
  loadIdentity();
}

Identity::~Identity() = default;

Identity& Identity::shared() {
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

void Identity::writePrivate(const QByteArray& bytes, const QString& path) {
  const QString tmp = path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  const QByteArray tmpNative = nativePath(tmp);
  const auto fail = [&](bool removeTemp) {
    if (removeTemp) ::unlink(tmpNative.constData());
    HostLog::write(QStringLiteral("QL1: could not write ") + QFileInfo(path).fileName());
  };
  int fd = ::open(tmpNative.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(false);
  qsizetype done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(true);
    }
    done += n;
  }
  // The umask may have narrowed the mode further, never widened it; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    return fail(true);
  }
  if (::close(fd) != 0) return fail(true);
  if (::rename(tmpNative.constData(), nativePath(path).constData()) != 0) return fail(true);
  // Make the rename itself durable, so a crash cannot bring back the old file.
  int dfd = ::open(nativePath(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void Identity::loadIdentity() {
  const QString path = filePath("identity.bin");
  QByteArray bytes;
  int err = 0;
  struct stat st {};
  const ReadOutcome outcome = readWhole(path, bytes, err, &st);

  if (outcome == ReadOutcome::ok && st.st_uid != ::geteuid()) {
    // A key someone else could have planted (or read) is not our identity.
    HostLog::write(QStringLiteral("QL1: identity.bin does not belong to this user — replacing it"));
  } else if (outcome == ReadOutcome::ok && bytes.size() == kIdentityFileSize) {
    auto key = QL1::PrivateKey::fromRaw(QByteArrayView(bytes).first(kScalarSize));
    if (key) {
      privateKey_ = *key;
      publicKeyDER_ = privateKey_.publicKey().spki();
      hostID_ = QString::fromLatin1(bytes.mid(kScalarSize).toHex());
      if (st.st_mode & 077) ::chmod(nativePath(path).constData(), 0600);
      return;
    }
  } else if (outcome == ReadOutcome::failed && err != ELOOP) {
    // Permission or I/O trouble is not proof that the identity is gone: replacing the file here would
    // unpair every phone over a passing fault. Run with a key of this run only and leave the file alone.
    HostLog::write(QStringLiteral("QL1: could not read identity.bin (%1) — using a temporary identity for this run")
                       .arg(errnoText(err)));
    persistent_ = false;
  }
  // ELOOP: a symbolic link stands at the path; it is replaced (rename replaces the link, not its target).

  auto key = QL1::PrivateKey::generate();
  auto id = QL1::randomBytes(16);
  if (!key || !id) {
    HostLog::write(QStringLiteral("QL1: the secure random source failed — the host cannot pair or reconnect phones"));
    return;
  }
  privateKey_ = *key;
  publicKeyDER_ = privateKey_.publicKey().spki();
  hostID_ = QString::fromLatin1(id->toHex());
  if (persistent_) writePrivate(privateKey_.rawScalar() + *id, path);
  HostLog::write(QStringLiteral("QL1: generated a new host identity (") + hostID_.left(8) + QChar(0x2026) + ')');
}

// ---- devices.json

QByteArray Identity::encodeDevices(const QList<Device>& list) {
  QJsonArray arr;
  for (const Device& d : list) {
    QJsonObject o{{QStringLiteral("dev"), d.dev},
                  {QStringLiteral("spk"), d.spk},
                  {QStringLiteral("name"), d.name},
                  {QStringLiteral("platform"), d.platform},
                  {QStringLiteral("pairedAt"), toReferenceSeconds(d.pairedAt)}};
    if (d.lastSeen) o.insert(QStringLiteral("lastSeen"), toReferenceSeconds(*d.lastSeen));
    arr.append(o);
  }
  return QJsonDocument(arr).toJson(QJsonDocument::Compact);
}

std::optional<QList<Identity::Device>> Identity::decodeDevices(const QByteArray& json, int* skipped) {
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<Device> list;
  int bad = 0;
  for (const QJsonValue& v : doc.array()) {
    const QJsonObject o = v.toObject();
    const QJsonValue dev = o.value(QLatin1String("dev")), spk = o.value(QLatin1String("spk")),
                     name = o.value(QLatin1String("name")), plat = o.value(QLatin1String("platform")),
                     paired = o.value(QLatin1String("pairedAt")), seen = o.value(QLatin1String("lastSeen"));
    if (!v.isObject() || !dev.isString() || !spk.isString() || !name.isString() || !plat.isString() ||
        !paired.isDouble()) {
      ++bad;
      continue;
    }
    Device d{dev.toString(), spk.toString(), name.toString(), plat.toString(), fromReferenceSeconds(paired.toDouble()),
             std::nullopt};
    // An unreadable optional date only loses the date, not the phone.
    if (seen.isDouble()) d.lastSeen = fromReferenceSeconds(seen.toDouble());
    list.append(std::move(d));
  }
  if (skipped) *skipped = bad;
  return list;
}

QList<Identity::Device>& Identity::stored() {
  if (stored_ && !devicesUnreadable_) return *stored_;
  QByteArray bytes;
  int err = 0;
  const ReadOutcome outcome = readWhole(filePath("devices.json"), bytes, err);
  if (outcome == ReadOutcome::failed) {
    // Not proof that the list is gone: keep what this run knows, leave the file alone, and read it again
    // on the next operation.
    if (!devicesUnreadable_)
      HostLog::write(QStringLiteral("QL1: could not read devices.json (%1)").arg(errnoText(err)));
    devicesUnreadable_ = true;
    if (!stored_) stored_.emplace();
    return *stored_;
  }
  QList<Device> loaded;
  if (outcome == ReadOutcome::ok) {
    int skipped = 0;
    auto list = decodeDevices(bytes, &skipped);
    if (!list) {
      HostLog::write(QStringLiteral("QL1: devices.json is not a list of paired devices — starting with none"));
    } else {
      if (skipped > 0)
        HostLog::write(QStringLiteral("QL1: skipped %1 unreadable record(s) in devices.json").arg(skipped));
      loaded = std::move(*list);
    }
  }
  if (stored_) {
    // The file became readable again: phones paired meanwhile join those it holds.
    const bool pairedMeanwhile = !stored_->isEmpty();
    for (const Device& d : *stored_) {
      loaded.removeIf([&](const Device& o) { return o.dev == d.dev; });
      loaded.append(d);
    }
    stored_ = std::move(loaded);
    devicesUnreadable_ = false;
    if (pairedMeanwhile) saveDevices();
  } else {
    stored_ = std::move(loaded);
  }
  return *stored_;
}

void Identity::saveDevices() {
  if (devicesUnreadable_) {
    HostLog::write(QStringLiteral("QL1: devices.json could not be read — not overwriting it"));
    return;
  }
  writePrivate(encodeDevices(*stored_), filePath("devices.json"));
}

QList<Identity::Device> Identity::devices() {
  QList<Device> copy;
  queue_.sync([&] { copy = stored(); });
  return copy;
}

void Identity::remember(const Device& device) {
  queue_.sync([&] {
    auto& list = stored();
    list.removeIf([&](const Device& d) { return d.dev == device.dev; });
    list.append(device);
    saveDevices();
  });
  HostLog::write(QStringLiteral("QL1: paired with ") + device.name + QStringLiteral(" (") + device.platform + ')');
}

void Identity::forget(const QString& dev) {
  queue_.sync([&] {
    auto& list = stored();
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (list[i].dev != dev) continue;
      const QString name = list[i].name;
      list.removeAt(i);
      saveDevices();
      HostLog::write(QStringLiteral("QL1: removed paired device ") + name);
      return;
    }
  });
}

void Identity::forgetAll() {
  queue_.sync([&] {
    stored().clear();
    devicesUnreadable_ = false;  // the user asked for an empty list, whatever the file held
    saveDevices();
    HostLog::write(QStringLiteral("QL1: removed all paired devices"));
  });
}

void Identity::noteSeen(const QString& dev) {
  queue_.sync([&] {
    for (Device& d : stored()) {
      if (d.dev != dev) continue;
      d.lastSeen = QDateTime::currentDateTimeUtc();
      saveDevices();
      return;
    }
  });
}

std::optional<Identity::Device> Identity::device(QByteArrayView tag, QByteArrayView nonce) {
  std::optional<Device> found;
  queue_.sync([&] {
    for (const Device& d : stored()) {
      auto spk = base::base64DecodeStrict(d.spk.toUtf8());
      if (!spk) continue;
      auto expected = QL1::deviceTag(nonce, *spk);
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
  static PairedDevices* instance = new PairedDevices(Identity::shared().devices());  // lives until exit
  return *instance;
}

PairedDevices::PairedDevices(QList<Identity::Device> initial, QObject* parent)
    : QObject(parent), list_(std::move(initial)) {}

void PairedDevices::setList(const QList<Identity::Device>& list) {
  if (list == list_) return;
  list_ = list;
  emit listChanged();
}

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
