/*
 * Turns the browser's result sets into a keyed map of targets and hands the phone a fresh list
 * when that map changes. Each set goes through ingest(), which filters it, adds or updates entries
 * and marks those of the same kind that are missing from it as not present. A repeating sweep()
 * later deletes the entries that stayed away. Both end in emitChange(), which passes snapshot() to
 * onChange. Callbacks hold weak handles, so one that fires after destruction does nothing.
 */
#include "cast/discovery/cast_discovery.h"

#include <QJsonObject>
#include <QSysInfo>
#include <algorithm>
#include <vector>

#include "base/queue_check.h"
#include "protocol/host_log.h"

namespace {

// Shared by snapshot(), which stops listing a departed target at 10 s, and sweep(), which deletes
// it at its next run, up to about 2 s later.
constexpr auto kStaleFor = base::seconds(10);
constexpr auto kSweepEvery = base::seconds(2);
constexpr char16_t kSep = u'|';

// Service names come from anyone on the network: in the log they are quoted with their own quotes and
// backslashes escaped (the log escapes control characters), so a name cannot pose as the rest of a line.
QString quotedForLog(const QString& name) {
  QString out = name;
  // Backslashes go first: a"b becomes a\"b, whereas the other order would double the backslash
  // just added for the quote.
  out.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
  return u'"' + out + u'"';
}

// Keys are lowercased, so value() must be asked for lowercase names; of keys that differ only in
// case, the last one read wins.
std::map<QString, QString> txtMap(const platform::FoundService& s) {
  std::map<QString, QString> m;
  for (const auto& [k, v] : s.txt) m[QString::fromUtf8(k).toLower()] = QString::fromUtf8(v);
  return m;
}

std::optional<QString> value(const std::map<QString, QString>& m, const char* key) {
  auto it = m.find(QString::fromLatin1(key));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// A typographic apostrophe (U+2019) and a plain one compare equal, as do upper and lower case.
QString foldForOwnName(QString s) { return s.replace(QChar(0x2019), u'\'').toLower(); }

}  // namespace

CastDiscovery::CastDiscovery(BrowserFactory browser, QString localName)
    : makeBrowser_(std::move(browser)), localName_(std::move(localName)) {}

// Expires the handles held by the browser and timer callbacks before the other members go.
CastDiscovery::~CastDiscovery() { anchor_.reset(); }

void CastDiscovery::start() {
  QUILLORA_ON_MAIN();
  if (running_) return;
  running_ = true;
  // running_ is already true here, so results delivered while the browser is being made are
  // accepted; after stop() the same check drops late ones.
  browser_ =
      makeBrowser_(kServiceTypes, [w = anchor_.handle()](const QString& type, const QList<platform::FoundService>& s) {
        if (CastDiscovery* d = w.get(); d && d->running_) d->ingest(type, s);
      });
  sweepTimer_ = base::mainQueue().repeating(kSweepEvery, [w = anchor_.handle()] {
    if (CastDiscovery* d = w.get()) d->sweep();
  });
}

void CastDiscovery::stop() {
  QUILLORA_ON_MAIN();
  if (!running_) return;
  running_ = false;
  browser_.reset();
  sweepTimer_.cancel();
  // lastSeen is left alone and onChange is not called: a target last reported 4 s ago is still
  // listed, as stale, for 6 s more.
  for (auto& [k, t] : targets_) t.present = false;
}

// Only a well-formed number with bit 0 clear rules a device out: "5" passes, "4" does not, and a
// missing, empty or malformed value passes.
bool CastDiscovery::isVideoCastTarget(const QString& serviceName, const std::map<QString, QString>& txt) {
  if (serviceName.startsWith(QStringLiteral("Google-Cast-Group-"))) return false;
  const auto ca = value(txt, "ca");
  if (!ca || ca->isEmpty()) return true;
  // An optional sign, then decimal digits, within 64 bits; anything else does not say "no video".
  const QString& s = *ca;
  const qsizetype digits = (s.front() == u'+' || s.front() == u'-') ? 1 : 0;
  if (digits == s.size()) return true;
  // Checked by hand because toLongLong() also accepts surrounding spaces.
  for (qsizetype i = digits; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return true;
  }
  bool ok = false;
  const qlonglong bits = s.toLongLong(&ok, 10);
  if (!ok) return true;
  return (bits & 1) != 0;
}

bool CastDiscovery::isOwnReceiver(const QString& serviceName) const {
  return !localName_.isEmpty() && foldForOwnName(serviceName) == foldForOwnName(localName_);
}

// The set is complete for one service type, so entries of the other kind are left untouched.
void CastDiscovery::ingest(const QString& serviceType, const QList<platform::FoundService>& services) {
  const bool cast = serviceType.startsWith(QStringLiteral("_googlecast"));
  const QString kind = cast ? QStringLiteral("cast") : QStringLiteral("airplay");
  const base::Instant now = base::mainQueue().now();
  std::vector<QString> seen;
  bool changed = false;
  for (const platform::FoundService& s : services) {
    const auto txt = txtMap(s);
    // A receiver skipped here or on the next line does not reach `seen`, so if it was listed
    // before, it turns stale below.
    if (!cast && isOwnReceiver(s.name)) continue;
    if (cast && !isVideoCastTarget(s.name, txt)) continue;
    // Built from the service name, not the displayed one: a Cast device that changes its "fn" is
    // renamed in place.
    const QString key = kind + kSep + s.name;
    seen.push_back(key);
    const auto deviceId = value(txt, cast ? "id" : "deviceid");
    const QString name = cast ? value(txt, "fn").value_or(s.name) : s.name;
    // Without a device id the fallback is name first, as in "Den|airplay", the reverse of the key
    // "airplay|Den".
    const QString id = deviceId ? *deviceId : name + kSep + kind;
    const auto model = value(txt, cast ? "md" : "model");

    auto it = targets_.find(key);
    if (it == targets_.end()) {
      it = targets_.emplace(key, Target{key, id, name, kind, deviceId, model, std::nullopt, std::nullopt, true, now})
               .first;
      changed = true;
    } else {
      Target& t = it->second;
      // Compared before the fields are overwritten. The model is not compared, so a new model
      // alone sends no update.
      changed = changed || !t.present || t.id != id || t.name != name || t.deviceId != deviceId;
      t.present = true;
      t.lastSeen = now;
      t.id = id;
      t.name = name;
      t.deviceId = deviceId;
      if (model) t.model = model;
    }
    // The resolver reports where the receiver is now: a receiver that moved (a new DHCP lease) is cast to
    // where it is, and an IPv4 address, once one is seen, replaces an IPv6 one (a link-local address without
    // its zone cannot be dialled). An address the receiver still has stays, so copies arriving one by one
    // do not make it flap. A failed lookup keeps the last address known (the browser reports the last
    // successful lookup's results with the error).
    Target& t = it->second;
    QStringList hosts;
    // Cuts the zone, so "fe80::1%eth0" becomes "fe80::1"; with no '%' the index is -1 and left()
    // returns the whole string.
    for (const QString& h : s.hosts) hosts << h.left(h.indexOf(u'%'));
    if (!hosts.isEmpty() && s.port != 0) {
      const QString& best = hosts.front();
      const bool bestIsV4 = !best.contains(u':');
      const bool storedIsV4 = t.addr && !t.addr->contains(u':');
      const bool moved = !t.addr || !hosts.contains(*t.addr) || (bestIsV4 && !storedIsV4);
      if (moved && (!storedIsV4 || bestIsV4) && (t.addr != best || t.port != s.port)) {
        t.addr = best;
        t.port = s.port;
        changed = true;
      }
    }
    if (s.lookupError.isEmpty()) {
      loggedFailures_.erase(key);
    } else if (loggedFailures_[key] != s.lookupError) {
      loggedFailures_[key] = s.lookupError;
      HostLog::write(QStringLiteral("cast target %1 lookup failed (%2); what was known is kept")
                         .arg(quotedForLog(s.name), s.lookupError));
    }
  }
  for (auto& [key, t] : targets_) {
    if (t.type != kind || !t.present || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    t.present = false;
    // The stale period starts when the receiver is found missing, not at its last report.
    t.lastSeen = now;
    changed = true;
  }
  if (changed) emitChange();
}

void CastDiscovery::sweep() {
  const base::Instant now = base::mainQueue().now();
  bool removed = false;
  for (auto it = targets_.begin(); it != targets_.end();) {
    // The exact complement of the test in snapshot(): at 10 s a target is both unlisted and
    // removable.
    if (!it->second.present && now - it->second.lastSeen >= kStaleFor) {
      loggedFailures_.erase(it->first);
      it = targets_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) emitChange();
}

QJsonArray CastDiscovery::snapshot() const {
  QUILLORA_ON_MAIN();
  const base::Instant now = base::mainQueue().now();
  std::vector<const Target*> listed;
  for (const auto& [k, t] : targets_) {
    if (t.present || now - t.lastSeen < kStaleFor) listed.push_back(&t);
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Target* a, const Target* b) {
    if (a->name != b->name) return a->name < b->name;
    return a->type < b->type;
  });
  QJsonArray items;
  for (const Target* t : listed) {
    QJsonObject o{{"id", t->id}, {"name", t->name}, {"type", t->type}, {"seenBy", "host"}};
    if (t->deviceId) o.insert(QStringLiteral("deviceId"), *t->deviceId);
    if (t->model) o.insert(QStringLiteral("model"), *t->model);
    if (t->addr) o.insert(QStringLiteral("addr"), *t->addr);
    if (t->port) o.insert(QStringLiteral("port"), *t->port);
    if (!t->present) o.insert(QStringLiteral("stale"), true);
    items.append(o);
  }
  return items;
}

std::optional<CastDiscovery::Target> CastDiscovery::target(const QString& id) const {
  QUILLORA_ON_MAIN();
  // The map is keyed by kind and service name, so an id needs a scan; if two share it, the
  // "airplay" entry comes before the "cast" one.
  for (const auto& [k, t] : targets_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

void CastDiscovery::emitChange() {
  // The logged count leaves out stale targets, which the list sent to onChange may still contain.
  qsizetype present = 0;
  for (const auto& [k, t] : targets_) present += t.present ? 1 : 0;
  HostLog::write(QStringLiteral("cast targets %1").arg(present));
  if (onChange) onChange(snapshot());
}
