#pragma once
// The host's long-term identity on the phone link (static P-256 key and 16-byte host identifier) and the
// store of paired phones. Both live in the private "Quillora Host" data folder: identity.bin and devices.json.
//
// The list is touched only on the identity's serial queue; every list operation runs there synchronously,
// so callers on any thread (the handshakes on the main queue, the menu) see each change, and its file save,
// finished when the call returns.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "base/serial_queue.h"
#include "protocol/ql1.h"

class Identity {
 public:
  struct Device {
    QString dev;  // the phone's device identifier; at most one record per dev
    QString spk;  // base64 of the phone's static public key (DER SubjectPublicKeyInfo)
    QString name;
    QString platform;
    QDateTime pairedAt;
    std::optional<QDateTime> lastSeen;
    bool operator==(const Device&) const = default;
  };

  // Why a change of the list was not saved; the list is then as it was before the call.
  using Saved = base::Expected<void, QString>;

  // The host identity kept in `directory`: read from identity.bin there, or made and written when the file
  // is missing or malformed. A malformed file is first moved aside (identity.bin.damaged-<UTC time>), and so
  // is a devices.json that holds phones paired with a key that is now gone. The folder is created (0700)
  // when needed.
  explicit Identity(const QString& directory);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The one identity of the process, created on first use in supportDirectory().
  static Identity& shared();
  // Makes shared() return `identity` (nullptr: back to the real one). Tests only.
  static void setSharedForTesting(Identity* identity);

  // "<data location>/Quillora Host", created with mode 0700 (errors ignored).
  static QString supportDirectory();
  // Replaces `path` atomically with `bytes` (mode 0600): temporary file, fsync, rename. False when the
  // bytes are not on disk under that name; the earlier file is then intact. Failures are logged
  // ("QL1: could not write <name>"); `why` (when given) gets the system's reason.
  static bool writePrivate(const QByteArray& bytes, const QString& path, QString* why = nullptr);

  // False only when no key could be made at all (the secure random source failed); every handshake then fails.
  bool valid() const { return !privateKey_.isNull(); }
  // False when this run's key is not in identity.bin (the file could not be read, moved aside or written):
  // phones are then not paired, since a key of this run only would fail them after a restart.
  bool persistent() const { return persistent_; }
  const QL1::PrivateKey& privateKey() const { return privateKey_; }
  // DER SubjectPublicKeyInfo of the static public key.
  const QByteArray& publicKeyDER() const { return publicKeyDER_; }
  // 32 lower-case hexadecimal digits.
  const QString& hostID() const { return hostID_; }
  const QString& directory() const { return dir_; }

  QList<Device> devices();
  // Replaces every record of the same dev and appends this one at the end, once that is on disk; otherwise
  // nothing changes and the failure says why.
  Saved remember(const Device& device);
  // An unknown dev is no failure (nothing to save).
  Saved forget(const QString& dev);
  Saved forgetAll();
  void noteSeen(const QString& dev);
  // The first stored phone whose device tag over `nonce` equals `tag`.
  std::optional<Device> device(QByteArrayView tag, QByteArrayView nonce);

  // devices.json form, exposed for the file's own tests. `kept`: records this host cannot read, written
  // first, each exactly as it was read.
  static QByteArray encodeDevices(const QList<Device>& list, const QList<QByteArray>& kept = {});
  // Records that cannot be read are left out of the list and handed back verbatim in `unreadable`; nullopt
  // when the text is not a JSON array.
  static std::optional<QList<Device>> decodeDevices(const QByteArray& json, QList<QByteArray>* unreadable = nullptr);

 private:
  // Renames `path` to "<path>.damaged-<stamp>" in the same folder, never over an existing file, and makes it
  // private (0600). The new name, or nullopt (with the reason in `why`).
  static std::optional<QString> moveAside(const QString& path, const QString& stamp, QString* why = nullptr);
  // The stamp of moveAside: the current UTC time as 20261216T211200Z.
  static QString damagedStamp();
  void loadIdentity();
  // Moves devices.json aside when it holds phones: they were paired with a key that is no longer ours.
  bool retireDevicesOfOldKey(const QString& stamp);
  QList<Device>& stored();                       // queue only
  Saved saveDevices(const QList<Device>& list);  // queue only
  // Saves `next` and makes it the list once it is on disk. Queue only.
  Saved commit(QList<Device> next);
  QString filePath(const char* name) const;

  QString dir_;
  base::SerialQueue queue_{"quillora.identity"};
  QL1::PrivateKey privateKey_;
  QByteArray publicKeyDER_;
  QString hostID_;
  bool persistent_ = true;
  QString temporaryWhy_;  // why the key is not persistent
  std::optional<QList<Device>> stored_;
  QList<QByteArray> keptRecords_;  // records of devices.json this host cannot read, written back as they were
  // Why the last read of devices.json failed (not: missing), empty when it did not; the file is then not
  // overwritten, except by forgetAll (the user asked for no phones).
  QString devicesUnreadable_;
};

// The observable list of paired phones the menu shows. A snapshot: it changes only when assigned (after a
// pairing, after the menu forgets phones). Main thread only.
class PairedDevices : public QObject {
  Q_OBJECT
  // One map per phone: dev, name, platform, pairedAt, lastSeen (absent when never seen).
  Q_PROPERTY(QVariantList list READ listForDisplay NOTIFY listChanged)
 public:
  static PairedDevices& shared();
  explicit PairedDevices(QList<Identity::Device> initial = {}, QObject* parent = nullptr);

  const QList<Identity::Device>& list() const { return list_; }
  void setList(const QList<Identity::Device>& list);
  QVariantList listForDisplay() const;

 signals:
  void listChanged();

 private:
  QList<Identity::Device> list_;
};
