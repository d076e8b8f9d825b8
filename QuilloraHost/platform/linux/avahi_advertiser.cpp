// DNS-SD advertisement through the Avahi daemon (client API on a threaded poll; results hop to the main
// queue). With AVAHI_CLIENT_NO_FAIL a missing daemon is not an error: the client waits for one to appear.
#include <QPointer>
#include <memory>

#include "base/scheduler.h"
#include "platform/advertiser.h"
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

class AvahiAdvertiser final : public Advertiser {
 public:
  AvahiAdvertiser() : alive_(std::make_shared<int>(0)) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      HostLog::write(QStringLiteral("Bonjour: could not start the Avahi client; phones can still connect by address"));
      return;
    }
    int err = 0;
    // The callback runs inside avahi_client_new already (state CONNECTING when no daemon answers).
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiAdvertiser::clientCallback,
                               this, &err);
    if (!client_) {
      HostLog::write(QStringLiteral("Bonjour: Avahi client failed (%1); phones can still connect by address")
                         .arg(QString::fromUtf8(avahi_strerror(err))));
      return;
    }
    avahi_threaded_poll_start(poll_);
  }

  ~AvahiAdvertiser() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  void advertise(const QString& name, const QString& type, quint16 port, const TxtRecord& txt) override {
    if (!client_) return;
    avahi_threaded_poll_lock(poll_);
    name_ = name.toUtf8();
    type_ = type.toUtf8();
    port_ = port;
    txt_ = txt;
    wanted_ = true;
    if (group_) avahi_entry_group_reset(group_);
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) publish(client_);
    avahi_threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (!client_) return;
    avahi_threaded_poll_lock(poll_);
    wanted_ = false;
    if (group_) avahi_entry_group_reset(group_);
    avahi_threaded_poll_unlock(poll_);
    registered_.clear();
  }

  QString registeredName() const override { return registered_; }

 private:
  // ---- poll thread (its lock held)
  static void clientCallback(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->onClientState(c, state);
  }
  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->onGroupState(g, state);
  }

  void onClientState(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        loggedUnreachable_ = false;
        if (wanted_) publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (group_) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
      case AVAHI_CLIENT_FAILURE:
        // The daemon is gone (or never was); its objects are invalid and the client reconnects by itself.
        group_ = nullptr;
        if (!loggedUnreachable_) {
          loggedUnreachable_ = true;
          HostLog::write(QStringLiteral(
              "Bonjour: no Avahi daemon is reachable — not advertised; phones can still connect by address"));
        }
        break;
    }
  }

  void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      const QString name = QString::fromUtf8(name_);
      std::weak_ptr<int> alive = alive_;
      base::mainQueue().post([this, alive, name] {
        if (alive.expired()) return;
        registered_ = name;
        HostLog::write(QStringLiteral("Bonjour: advertised as \"%1\"").arg(name));
        if (onRegistered) onRegistered(name);
      });
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      rename();
      publish(avahi_entry_group_get_client(g));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      HostLog::write(QStringLiteral("Bonjour: advertising failed (%1)")
                         .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))))));
    }
  }

  void rename() {
    char* alt = avahi_alternative_service_name(name_.constData());
    name_ = QByteArray(alt);
    avahi_free(alt);
    HostLog::write(QStringLiteral("Bonjour: the name is taken on the network — trying \"%1\"").arg(QString::fromUtf8(name_)));
  }

  void publish(AvahiClient* c) {
    if (!group_) {
      group_ = avahi_entry_group_new(c, &AvahiAdvertiser::groupCallback, this);
      if (!group_) return;
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    for (int tries = 0; tries < 20; ++tries) {
      AvahiStringList* list = nullptr;
      for (const auto& [k, v] : txt_) {
        list = avahi_string_list_add_pair_arbitrary(list, k.constData(), reinterpret_cast<const uint8_t*>(v.constData()),
                                                    size_t(v.size()));
      }
      const int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                         name_.constData(), type_.constData(), nullptr, nullptr, port_, list);
      avahi_string_list_free(list);
      if (r == AVAHI_ERR_COLLISION) {
        rename();
        avahi_entry_group_reset(group_);
        continue;
      }
      if (r < 0 || avahi_entry_group_commit(group_) < 0) {
        HostLog::write(QStringLiteral("Bonjour: could not register the service (%1)")
                           .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
      }
      return;
    }
  }

  std::shared_ptr<int> alive_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // Poll thread, under the poll's lock:
  AvahiEntryGroup* group_ = nullptr;
  QByteArray name_, type_;
  quint16 port_ = 0;
  TxtRecord txt_;
  bool wanted_ = false;
  bool loggedUnreachable_ = false;
  // Main queue:
  QString registered_;
};

}  // namespace

std::unique_ptr<Advertiser> makeAdvertiser() { return std::make_unique<AvahiAdvertiser>(); }

}  // namespace platform
