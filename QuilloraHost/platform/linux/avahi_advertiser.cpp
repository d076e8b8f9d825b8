// DNS-SD advertisement through the Avahi daemon (client API on a threaded poll; results hop to the main
// queue). With AVAHI_CLIENT_NO_FAIL a missing daemon is not an error: the client waits for one to appear.
//
// Making the client talks to the system bus synchronously, and a hung bus can hold that call for as long as
// D-Bus waits (25 s or more). It therefore runs on a worker thread of its own, never on the main queue. The
// advertiser joins that worker when it is destroyed; the check below keeps the join short, as a bus that does
// not answer is never handed to libdbus. Without any system bus the client cannot be made at all; the worker
// tries again every few seconds until one appears, and wakes at once when the advertiser goes.
//
// libdbus holds a process-wide lock while it connects to a bus, so a client stuck on a hung system bus would
// also stall every other bus connection of the process (Qt's session bus among them). Before each attempt the
// worker therefore checks, with a short time-out and without libdbus, that the system bus answers at all.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/scheduler.h"
#include "base/queue_check.h"
#include "base/weak_handle.h"
#include "platform/advertiser.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace platform {
namespace {

constexpr auto kRetryWithoutBus = std::chrono::seconds(10);
constexpr int kBusAnswerMs = 2000;

// The socket of the first unix: entry of the system bus address ("" when it names something else).
QByteArray systemBusSocket(bool* abstract) {
  QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address.isEmpty()) address = "unix:path=/var/run/dbus/system_bus_socket";
  for (const QByteArray& entry : address.split(';')) {
    if (!entry.startsWith("unix:")) continue;
    for (const QByteArray& kv : entry.mid(5).split(',')) {
      const bool isPath = kv.startsWith("path="), isAbstract = kv.startsWith("abstract=");
      if (!isPath && !isAbstract) continue;
      *abstract = isAbstract;
      return QByteArray::fromPercentEncoding(kv.mid(kv.indexOf('=') + 1));
    }
  }
  return {};
}

// True when the system bus starts the authentication exchange within the time-out, or when its address is
// of a kind this check does not know (then libdbus is left to try).
bool systemBusAnswers() {
  bool abstract = false;
  const QByteArray path = systemBusSocket(&abstract);
  if (path.isEmpty()) return true;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const qsizetype room = qsizetype(sizeof(sa.sun_path)) - (abstract ? 1 : 0) - 1;
  if (path.size() > room) return true;
  memcpy(sa.sun_path + (abstract ? 1 : 0), path.constData(), size_t(path.size()));
  const socklen_t len =
      socklen_t(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    const QByteArray hello = QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(getuid()).toHex() + "\r\n";
    if (::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) == hello.size()) {
      pollfd p{fd, POLLIN, 0};
      char reply[64];
      answered = ::poll(&p, 1, kBusAnswerMs) == 1 && ::recv(fd, reply, sizeof(reply), 0) > 0;
    }
  }
  ::close(fd);
  return answered;
}

class AvahiAdvertiser;

// Everything the Avahi threads touch.
struct Core {
  // Lock order: mu, then the poll's lock. Poll callbacks hold the poll's lock and never take mu.
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // under mu
  bool started = false;   // under mu: client made and poll running
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;

  // The wanted service: written under mu (and the poll's lock once started), read by poll callbacks.
  QByteArray name, type;
  quint16 port = 0;
  Advertiser::TxtRecord txt;
  bool wanted = false;
  // Poll thread (or the worker while it makes the client):
  AvahiEntryGroup* group = nullptr;
  bool loggedUnreachable = false;
  std::atomic<bool> quiet{false};  // the advertiser is gone: no more log lines

  // The advertiser, reached only on the main queue.
  base::WeakHandle<AvahiAdvertiser> owner;

  void log(const QString& line) {
    if (!quiet) HostLog::write(line);
  }

  // ---- poll thread (its lock held), or the worker inside avahi_client_new
  static void clientCallback(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<Core*>(self)->onClientState(c, state);
  }
  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<Core*>(self)->onGroupState(g, state);
  }

  void onClientState(AvahiClient* c, AvahiClientState state);
  void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state);
  void rename();
  void publish(AvahiClient* c);

  // ---- the worker thread
  void runOnWorker();
  void freeAll();
};

class AvahiAdvertiser final : public Advertiser {
 public:
  AvahiAdvertiser() : core_(std::make_unique<Core>()) {
    core_->owner = anchor_.handle();
    core_->poll = avahi_threaded_poll_new();
    if (!core_->poll) {
      HostLog::write(QStringLiteral("Bonjour: could not start the Avahi client; phones can still connect by address"));
      return;
    }
    worker_ = std::thread([core = core_.get()] { core->runOnWorker(); });
    pthread_setname_np(worker_.native_handle(), "quillora.avahi");
  }

  ~AvahiAdvertiser() override {
    anchor_.reset();
    {
      std::lock_guard lock(core_->mu);
      core_->stopping = true;
      core_->quiet = true;
    }
    core_->wake.notify_all();
    // A worker still making the client frees everything itself once that call returns.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(core_->mu);
    if (core_->started) core_->freeAll();
  }

  void advertise(const QString& name, const QString& type, quint16 port, const TxtRecord& txt) override {
    QUILLORA_ON_MAIN();
    std::lock_guard lock(core_->mu);
    if (!core_->poll) return;
    if (core_->started) avahi_threaded_poll_lock(core_->poll);
    core_->name = name.toUtf8();
    core_->type = type.toUtf8();
    core_->port = port;
    core_->txt = txt;
    core_->wanted = true;
    if (core_->started) {
      if (core_->group) avahi_entry_group_reset(core_->group);
      if (avahi_client_get_state(core_->client) == AVAHI_CLIENT_S_RUNNING) core_->publish(core_->client);
      avahi_threaded_poll_unlock(core_->poll);
    }
  }

  void withdraw() override {
    QUILLORA_ON_MAIN();
    registered_.clear();
    std::lock_guard lock(core_->mu);
    if (!core_->started) {
      core_->wanted = false;
      return;
    }
    avahi_threaded_poll_lock(core_->poll);
    core_->wanted = false;
    if (core_->group) avahi_entry_group_reset(core_->group);
    avahi_threaded_poll_unlock(core_->poll);
  }

  QString registeredName() const override {
    QUILLORA_ON_MAIN();
    return registered_;
  }

  // Main queue.
  void noteRegistered(const QString& name) {
    registered_ = name;
    HostLog::write(QStringLiteral("Bonjour: advertised as \"%1\"").arg(name));
    if (onRegistered) onRegistered(name);
  }

 private:
  base::WeakAnchor<AvahiAdvertiser> anchor_{this};
  std::unique_ptr<Core> core_;
  QString registered_;  // main queue
  std::thread worker_;
};

void Core::runOnWorker() {
  bool loggedFailure = false;
  for (;;) {
    int err = AVAHI_ERR_NO_DAEMON;
    AvahiClient* c = nullptr;
    // The callback runs inside avahi_client_new already (state CONNECTING when no daemon answers).
    const bool busAnswers = systemBusAnswers();
    if (busAnswers) {
      c = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Core::clientCallback, this, &err);
    }
    std::unique_lock lock(mu);
    if (stopping) {
      if (c) avahi_client_free(c);
      freeAll();
      return;
    }
    if (c) {
      client = c;
      if (avahi_threaded_poll_start(poll) < 0) {
        log(QStringLiteral("Bonjour: could not start the Avahi client; phones can still connect by address"));
        freeAll();
        return;
      }
      avahi_threaded_poll_lock(poll);
      started = true;
      if (wanted && avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING) publish(c);
      avahi_threaded_poll_unlock(poll);
      return;
    }
    if (!loggedFailure) {
      loggedFailure = true;
      log(busAnswers ? QStringLiteral("Bonjour: Avahi client failed (%1); phones can still connect by address")
                           .arg(QString::fromUtf8(avahi_strerror(err)))
                     : QStringLiteral("Bonjour: the system bus does not answer — not advertised; phones can "
                                      "still connect by address"));
    }
    wake.wait_for(lock, kRetryWithoutBus, [&] { return stopping; });
    if (stopping) {
      freeAll();
      return;
    }
  }
}

// Under mu, with no poll callback able to run afterwards.
void Core::freeAll() {
  if (started) avahi_threaded_poll_stop(poll);
  if (client) avahi_client_free(client);  // frees the entry group too
  if (poll) avahi_threaded_poll_free(poll);
  client = nullptr;
  poll = nullptr;
  group = nullptr;
  started = false;
}

void Core::onClientState(AvahiClient* c, AvahiClientState state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      loggedUnreachable = false;
      // While the worker is still making the client it publishes once the call returns.
      if (client && wanted) publish(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      if (group) avahi_entry_group_reset(group);
      break;
    case AVAHI_CLIENT_CONNECTING:
    case AVAHI_CLIENT_FAILURE:
      // The daemon is gone (or never was); its objects are invalid and the client reconnects by itself.
      group = nullptr;
      if (!loggedUnreachable) {
        loggedUnreachable = true;
        log(QStringLiteral(
            "Bonjour: no Avahi daemon is reachable — not advertised; phones can still connect by address"));
      }
      break;
  }
}

void Core::onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    const QString n = QString::fromUtf8(name);
    base::mainQueue().async([owner = owner, n] {
      if (AvahiAdvertiser* a = owner.get()) a->noteRegistered(n);
    });
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    rename();
    publish(avahi_entry_group_get_client(g));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    log(QStringLiteral("Bonjour: advertising failed (%1)")
            .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))))));
  }
}

void Core::rename() {
  char* alt = avahi_alternative_service_name(name.constData());
  name = QByteArray(alt);
  avahi_free(alt);
  log(QStringLiteral("Bonjour: the name is taken on the network — trying \"%1\"").arg(QString::fromUtf8(name)));
}

void Core::publish(AvahiClient* c) {
  if (!group) {
    group = avahi_entry_group_new(c, &Core::groupCallback, this);
    if (!group) return;
  }
  if (!avahi_entry_group_is_empty(group)) return;
  for (int tries = 0; tries < 20; ++tries) {
    AvahiStringList* list = nullptr;
    for (const auto& [k, v] : txt) {
      list = avahi_string_list_add_pair_arbitrary(list, k.constData(), reinterpret_cast<const uint8_t*>(v.constData()),
                                                  size_t(v.size()));
    }
    const int r =
        avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                             name.constData(), type.constData(), nullptr, nullptr, port, list);
    avahi_string_list_free(list);
    if (r == AVAHI_ERR_COLLISION) {
      rename();
      avahi_entry_group_reset(group);
      continue;
    }
    if (r < 0 || avahi_entry_group_commit(group) < 0) {
      log(QStringLiteral("Bonjour: could not register the service (%1)")
              .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
    }
    return;
  }
}

}  // namespace

std::unique_ptr<Advertiser> makeAdvertiser() { return std::make_unique<AvahiAdvertiser>(); }

}  // namespace platform
