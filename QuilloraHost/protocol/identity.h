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

#include "base/serial_queue.h"
#include "protocol/ql1.h"

class Identity {
 public:
  struct Device {
    QString dev;       // the phone's device identifier; at most one record per dev
    QString spk;       // base64 of the phone's static public key (DER SubjectPublicKeyInfo)
    QString name;
    QString platform;
    QDateTime pairedAt;
    std::optional<QDateTime> lastSeen;
    bool operator==(const Device&) const = default;
  };

  // The host identity kept in `directory`: read from identity.bin there, or made and written when the file
  // is missing or malformed. The folder is created (0700) when needed.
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
  // Replaces `path` atomically with `bytes` (mode 0600): temporary file, fsync, rename. Failures are
  // logged ("QL1: could not write <name>"), never reported.
  static void writePrivate(const QByteArray& bytes, const QString& path);

  // False only when no key could be made at all (the secure random source failed); every handshake then fails.
  bool valid() const { return !privateKey_.isNull(); }
  // False when identity.bin exists but could not be read: this run uses a key that is not written over it.
  bool persistent() const { return persistent_; }
  const QL1::PrivateKey& privateKey() const { return privateKey_; }
  // DER SubjectPublicKeyInfo of the static public key.
  const QByteArray& publicKeyDER() const { return publicKeyDER_; }
  // 32 lower-case hexadecimal digits.
  const QString& hostID() const { return hostID_; }
  const QString& directory() const { return dir_; }

  QList<Device> devices();
  // Replaces every record of the same dev and appends this one at the end.
  void remember(const Device& device);
  void forget(const QString& dev);
  void forgetAll();
  void noteSeen(const QString& dev);
  // The first stored phone whose device tag over `nonce` equals `tag`.
  std::optional<Device> device(QByteArrayView tag, QByteArrayView nonce);

  // devices.json form, exposed for the file's own tests.
  static QByteArray encodeDevices(const QList<Device>& list);
  // Records that cannot be read are skipped and reported in `skipped`; nullopt when the text is not a JSON array.
  static std::optional<QList<Device>> decodeDevices(const QByteArray& json, int* skipped = nullptr);

 private:
  void loadIdentity();
  QList<Device>& stored();  // queue only
  void saveDevices();       // queue only
  QString filePath(const char* name) const;

  QString dir_;
  base::SerialQueue queue_{"quillora.identity"};
  QL1::PrivateKey privateKey_;
  QByteArray publicKeyDER_;
  QString hostID_;
  bool persistent_ = true;
  std::optional<QList<Device>> stored_;
  bool devicesUnreadable_ = false;  // the last read of devices.json failed (not: missing)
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
