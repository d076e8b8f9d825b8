// DNS-SD browsing through the Avahi daemon: one client on a threaded poll, a service browser per type, and
// a resolver per instance that stays open so TXT updates keep arriving. Avahi reports an instance once per
// interface and address family; those copies are merged by name before anything leaves the poll thread.
//
// Making the client talks to the system bus synchronously and may hang for as long as D-Bus waits, so it
// runs on a process-wide serial queue, never on the main queue. The browser does not wait for it when it is
// destroyed: whatever the worker makes after that it frees itself.
#include <QHash>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/scheduler.h"
#include "base/queue_check.h"
#include "base/serial_queue.h"
#include "base/weak_handle.h"
#include "platform/service_browser.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace platform {
namespace {

base::SerialQueue& clientQueue() {
  static base::SerialQueue q("quillora.castbrowse");
  return q;
}

class AvahiBrowser;
struct Core;

struct Instance {
  struct TypeState* owner = nullptr;
  AvahiIfIndex iface = AVAHI_IF_UNSPEC;
  AvahiProtocol proto = AVAHI_PROTO_UNSPEC;
  QByteArray name, domain;
  AvahiServiceResolver* resolver = nullptr;
  bool done = false;      // found or failed at least once
  bool resolved = false;  // found at least once: only then is it reported
  FoundService found;     // what the last successful lookup found
};

struct TypeState {
  Core* core = nullptr;
  QString type;
  AvahiServiceBrowser* browser = nullptr;
  // Keyed by interface, family, name and domain: one Avahi item each.
  std::map<std::tuple<int, int, QByteArray, QByteArray>, std::unique_ptr<Instance>> instances;
  QList<FoundService> lastSent;
  bool sentOnce = false;
};

// What the Avahi threads touch. Shared with the worker, so it outlives a browser destroyed while the client
// is still being made.
struct Core : std::enable_shared_from_this<Core> {
  // Lock order: mu, then the poll's lock. Poll callbacks hold the poll's lock and never take mu.
  std::mutex mu;
  bool stopping = false;  // under mu
  bool started = false;   // under mu: client made and poll running
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  std::vector<std::unique_ptr<TypeState>> types;
  bool loggedUnreachable = false;
  base::WeakHandle<AvahiBrowser> owner;  // reached only on the main queue

  void onClientState(AvahiClient* c, AvahiClientState state);
  void openBrowsers(AvahiClient* c);
  void closeBrowsers();
  void onBrowse(TypeState& t, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
                const char* domain);
  void resolve(Instance& in);
  void onResolve(Instance& in, AvahiResolverEvent event, const char* host, const AvahiAddress* a, uint16_t port,
                 AvahiStringList* txt);
  void report(TypeState& t);
  void freeAll();
};

class AvahiBrowser final : public ServiceBrowser {
 public:
  AvahiBrowser(const QStringList& types, Results onResults)
      : onResults_(std::move(onResults)), core_(std::make_shared<Core>()) {
    core_->owner = anchor_.handle();
    for (const QString& type : types) {
      auto t = std::make_unique<TypeState>();
      t->core = core_.get();
      t->type = type;
      core_->types.push_back(std::move(t));
    }
    core_->poll = avahi_threaded_poll_new();
    if (!core_->poll) {
      HostLog::write(QStringLiteral("cast discovery: could not start the Avahi client"));
      return;
    }
    clientQueue().async([core = core_] { makeClient(core); });
  }

  ~AvahiBrowser() override {
    anchor_.reset();
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    // A worker still making the client frees everything itself once that call returns.
    if (core_->started) core_->freeAll();
  }

  void deliver(const QString& type, const QList<FoundService>& services) {
    if (onResults_) onResults_(type, services);
  }

  // Worker thread (the client queue).
  static void makeClient(const std::shared_ptr<Core>& core) {
    {
      std::lock_guard lock(core->mu);
      if (core->stopping) {
        core->freeAll();
        return;
      }
    }
    int err = 0;
    AvahiClient* c = avahi_client_new(
        avahi_threaded_poll_get(core->poll), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState s, void* self) { static_cast<Core*>(self)->onClientState(c, s); },
        core.get(), &err);
    std::lock_guard lock(core->mu);
    if (core->stopping || !c) {
      if (c) avahi_client_free(c);
      if (!c && !core->stopping) {
        HostLog::write(QStringLiteral("cast discovery: Avahi client failed (%1); no receivers are listed")
                           .arg(QString::fromUtf8(avahi_strerror(err))));
      }
      core->freeAll();
      return;
    }
    core->client = c;
    // The client's first state was reported inside avahi_client_new, before it was stored.
    if (avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING) core->openBrowsers(c);
    if (avahi_threaded_poll_start(core->poll) < 0) {
      HostLog::write(QStringLiteral("cast discovery: could not start the Avahi client"));
      core->freeAll();
      return;
    }
    core->started = true;
  }

  // A client that lost its daemon is dead for good; a new one waits for the daemon to come back.
  static void remakeClient(const std::shared_ptr<Core>& core) {
    {
      std::lock_guard lock(core->mu);
      if (core->stopping || !core->started) return;  // the browser went and freed everything
      avahi_threaded_poll_stop(core->poll);
      for (auto& t : core->types) {
        t->instances.clear();
        t->browser = nullptr;
      }
      avahi_client_free(core->client);
      core->client = nullptr;
      core->started = false;
      // A stopped threaded poll cannot be started again.
      avahi_threaded_poll_free(core->poll);
      core->poll = avahi_threaded_poll_new();
      if (!core->poll) {
        HostLog::write(QStringLiteral("cast discovery: could not start the Avahi client"));
        return;
      }
    }
    makeClient(core);
  }

 private:
  base::WeakAnchor<AvahiBrowser> anchor_{this};
  Results onResults_;
  std::shared_ptr<Core> core_;
};

// Under mu, with no poll callback able to run afterwards.
void Core::freeAll() {
  if (started) avahi_threaded_poll_stop(poll);
  for (auto& t : types) {
    t->instances.clear();  // the client frees their resolvers and browsers
    t->browser = nullptr;
  }
  if (client) avahi_client_free(client);
  if (poll) avahi_threaded_poll_free(poll);
  client = nullptr;
  poll = nullptr;
  started = false;
}

void Core::onClientState(AvahiClient* c, AvahiClientState state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      loggedUnreachable = false;
      // While the worker is still making the client it opens the browsers once the call returns.
      if (client) openBrowsers(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING: break;
    case AVAHI_CLIENT_CONNECTING:
    case AVAHI_CLIENT_FAILURE:
      // The daemon went away: what it found is no longer known to be there.
      closeBrowsers();
      if (!loggedUnreachable) {
        loggedUnreachable = true;
        HostLog::write(QStringLiteral("cast discovery: no Avahi daemon is reachable; no receivers are listed"));
      }
      // Only a client still waiting for its first daemon reconnects by itself.
      if (state == AVAHI_CLIENT_FAILURE && client) {
        clientQueue().async([core = shared_from_this()] { AvahiBrowser::remakeClient(core); });
      }
      break;
  }
}

void Core::openBrowsers(AvahiClient* c) {
  for (auto& t : types) {
    if (t->browser) continue;
    const QByteArray type = t->type.toUtf8();
    t->browser = avahi_service_browser_new(
        c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(), nullptr, AvahiLookupFlags(0),
        [](AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
           const char*, const char* domain, AvahiLookupResultFlags, void* self) {
          auto* ts = static_cast<TypeState*>(self);
          ts->core->onBrowse(*ts, iface, proto, event, name, domain);
        },
        t.get());
    if (!t->browser) {
      HostLog::write(QStringLiteral("cast discovery: browsing %1 failed (%2)")
                         .arg(t->type, QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
    }
  }
}

void Core::closeBrowsers() {
  for (auto& t : types) {
    for (auto& [k, in] : t->instances) {
      if (in->resolver) avahi_service_resolver_free(in->resolver);
    }
    t->instances.clear();
    if (t->browser) avahi_service_browser_free(t->browser);
    t->browser = nullptr;
    report(*t);
  }
}

void Core::onBrowse(TypeState& t, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
                    const char* domain) {
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto& slot = t.instances[{iface, proto, QByteArray(name), QByteArray(domain)}];
      if (!slot) {
        slot = std::make_unique<Instance>();
        slot->owner = &t;
        slot->iface = iface;
        slot->proto = proto;
        slot->name = name;
        slot->domain = domain;
        slot->found.name = QString::fromUtf8(name);
        resolve(*slot);
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = t.instances.find({iface, proto, QByteArray(name), QByteArray(domain)});
      if (it == t.instances.end()) break;
      if (it->second->resolver) avahi_service_resolver_free(it->second->resolver);
      t.instances.erase(it);
      report(t);
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      HostLog::write(QStringLiteral("cast discovery: browsing %1 failed (%2)")
                         .arg(t.type, QString::fromUtf8(avahi_strerror(avahi_client_errno(client)))));
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW: return;
  }
  // A change of the type's results is the moment to try the failed lookups again.
  for (auto& [k, in] : t.instances) {
    if (in->done && !in->resolver) resolve(*in);
  }
}

void Core::resolve(Instance& in) {
  const QByteArray type = in.owner->type.toUtf8();
  in.resolver = avahi_service_resolver_new(
      client, in.iface, in.proto, in.name.constData(), type.constData(), in.domain.constData(), AVAHI_PROTO_UNSPEC,
      AvahiLookupFlags(0),
      [](AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
         const char*, const char* host, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
         AvahiLookupResultFlags, void* self) {
        auto* in = static_cast<Instance*>(self);
        in->owner->core->onResolve(*in, event, host, a, port, txt);
      },
      &in);
  if (!in.resolver) {
    onResolve(in, AVAHI_RESOLVER_FAILURE, nullptr, nullptr, 0, nullptr);
  }
}

void Core::onResolve(Instance& in, AvahiResolverEvent event, const char* host, const AvahiAddress* a, uint16_t port,
                     AvahiStringList* txt) {
  in.done = true;
  FoundService& f = in.found;
  if (event == AVAHI_RESOLVER_FOUND) {
    in.resolved = true;
    f.txt.clear();
    for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s)) {
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      if (avahi_string_list_get_pair(s, &key, &value, &size) < 0) continue;
      f.txt.append({QByteArray(key), value ? QByteArray(value, qsizetype(size)) : QByteArray()});
      avahi_free(key);
      avahi_free(value);
    }
    QString text = QString::fromUtf8(host);
    if (a) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(buf, sizeof(buf), a);
      text = QString::fromLatin1(buf);
    }
    if (const qsizetype zone = text.indexOf(u'%'); zone >= 0) text.truncate(zone);
    f.hosts = text.isEmpty() ? QStringList() : QStringList{text};
    f.port = port;
    f.lookupError.clear();
  } else {
    // The resolver is finished; a later change of the type's results tries again. The TXT record comes only
    // with a successful lookup, so a failure keeps what the last one found: cleared, the receiver would
    // lose its device id and capabilities. One never found is not reported at all.
    const int err = avahi_client_errno(client);
    if (in.resolver) avahi_service_resolver_free(in.resolver);
    in.resolver = nullptr;
    f.lookupError = QString::fromUtf8(avahi_strerror(err));
    if (!in.resolved) return;
  }
  report(*in.owner);
}

// Poll thread. Sends the type's merged set to the main queue when it differs from the last one sent.
void Core::report(TypeState& t) {
  QList<FoundService> out;
  QHash<QString, qsizetype> at;
  for (const auto& [k, in] : t.instances) {
    if (!in->resolved) continue;
    const FoundService& f = in->found;
    auto it = at.find(f.name);
    if (it == at.end()) {
      at.insert(f.name, out.size());
      out.append(f);
      continue;
    }
    // The copies of one name: their addresses join, IPv4 first; the port goes with the first address.
    FoundService& kept = out[*it];
    for (const QString& h : f.hosts) {
      if (kept.hosts.contains(h)) continue;
      const bool v4 = !h.contains(u':');
      qsizetype pos = kept.hosts.size();
      if (v4) {
        pos = 0;
        while (pos < kept.hosts.size() && !kept.hosts[pos].contains(u':')) ++pos;
      }
      if (pos == 0) kept.port = f.port;
      kept.hosts.insert(pos, h);
    }
    // The name's lookup stands failed only while no copy's latest lookup succeeded.
    if (f.lookupError.isEmpty()) kept.lookupError.clear();
  }
  if (t.sentOnce && out == t.lastSent) return;
  t.sentOnce = true;
  t.lastSent = out;
  base::mainQueue().async([owner = owner, type = t.type, out] {
    if (AvahiBrowser* b = owner.get()) b->deliver(type, out);
  });
}

}  // namespace

std::unique_ptr<ServiceBrowser> makeServiceBrowser(const QStringList& types, ServiceBrowser::Results onResults) {
  QUILLORA_ON_MAIN();
  return std::make_unique<AvahiBrowser>(types, std::move(onResults));
}

}  // namespace platform
