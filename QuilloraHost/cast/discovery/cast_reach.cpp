#include "cast/discovery/cast_reach.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QTcpSocket>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/scheduler.h"
#include "base/serial_queue.h"

namespace CastReach {
namespace {

constexpr auto kLimit = base::seconds(1.5);

// Name lookups block for as long as the resolver likes (a silent name server holds one for 10 s and more),
// so they run off the main queue, several at once: one hung lookup must not hold back the next probe.
constexpr int kLookupWorkers = 8;

struct Dial;

// Main queue only: the probes waiting for the lookup of a name, and how many of them have not answered yet
// (read by the workers too, so a queued lookup that nobody waits for any more is skipped).
struct Waiting {
  std::shared_ptr<std::atomic<int>> unanswered = std::make_shared<std::atomic<int>>(0);
  std::vector<std::weak_ptr<Dial>> dials;
};
std::map<QString, Waiting>& waiting() {
  static std::map<QString, Waiting> m;
  return m;
}

// Lives on the main queue only; kept alive by its time limit and its socket's connections until it finishes.
struct Dial {
  QTcpSocket socket;
  base::Timer limit;
  std::function<void(bool)> completion;
  QList<QHostAddress> addresses;
  qsizetype next = 0;
  quint16 port = 0;
  bool done = false;
  // Set while it waits for a name lookup: the count it is one of.
  std::shared_ptr<std::atomic<int>> lookup;
};

void lookedUp(const QString& name, const std::shared_ptr<std::atomic<int>>& token,
              std::optional<QList<QHostAddress>> found);

// Worker queues made as lookups need them, up to kLookupWorkers, each taking lookups from one shared list
// until it is empty. The queues are joined when the pool goes at exit; a lookup under way is waited for,
// nothing queued is started any more.
class LookupPool {
 public:
  struct Job {
    QString name;
    std::shared_ptr<std::atomic<int>> unanswered;
  };

  static LookupPool& get() {
    static LookupPool pool;
    return pool;
  }

  ~LookupPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    workers_.clear();
  }

  // Main queue.
  void submit(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      // An idle worker's drain has ended; start it again.
      for (size_t i = 0; i < workers_.size(); ++i) {
        if (!busy_[i]) {
          wake(i);
          return;
        }
      }
    }
    if (workers_.size() < size_t(kLookupWorkers)) {
      workers_.push_back(std::make_unique<base::SerialQueue>("quillora.castreach"));
      busy_.push_back(false);
      ++idle_;
      wake(workers_.size() - 1);
    }
    // Otherwise the next worker to finish its lookup takes it.
  }

 private:
  // Under mu_.
  void wake(size_t i) {
    busy_[i] = true;
    --idle_;
    workers_[i]->async([this, i] { drain(i); });
  }

  // On worker i.
  void drain(size_t i) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu_);
        if (stopping_ || jobs_.empty()) {
          busy_[i] = false;
          ++idle_;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::optional<QList<QHostAddress>> found;
      // Every probe that wanted it has answered: the lookup is not worth a worker.
      if (job.unanswered->load() > 0) found = QHostInfo::fromName(job.name).addresses();
      std::lock_guard lock(mu_);
      if (stopping_) return;
      base::mainQueue().async([job = std::move(job), found = std::move(found)]() mutable {
        lookedUp(job.name, job.unanswered, std::move(found));
      });
    }
  }

  std::mutex mu_;
  std::deque<Job> jobs_;                                     // under mu_
  std::vector<std::unique_ptr<base::SerialQueue>> workers_;  // grown under mu_; cleared only at exit
  std::vector<bool> busy_;                                   // under mu_: a drain is queued or running
  int idle_ = 0;                                             // under mu_
  bool stopping_ = false;                                    // under mu_
};

void finish(const std::shared_ptr<Dial>& d, bool ok) {
  if (d->done) return;
  d->done = true;
  if (auto lookup = std::exchange(d->lookup, nullptr)) --*lookup;
  d->limit.cancel();
  QObject::disconnect(&d->socket, nullptr, nullptr, nullptr);
  d->socket.abort();
  // The completion never runs inside a socket signal or the caller's frame; the dial goes with it.
  base::mainQueue().async([cb = std::move(d->completion), ok, d] {
    if (cb) cb(ok);
  });
}

// A refusal or an unreachable address moves on to the next address; with none left the answer waits for
// the limit. Anything else is a failure outright.
void dialNext(const std::shared_ptr<Dial>& d) {
  if (d->done || d->next >= d->addresses.size()) return;
  d->socket.abort();
  d->socket.connectToHost(d->addresses[d->next++], d->port);
}

bool heldUntilLimit(QAbstractSocket::SocketError e) {
  switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError: return true;
    default: return false;
  }
}

void begin(const std::shared_ptr<Dial>& d, QList<QHostAddress> addresses) {
  if (d->done) return;
  d->addresses = std::move(addresses);
  std::weak_ptr<Dial> w = d;
  QObject::connect(&d->socket, &QTcpSocket::connected, [w] {
    if (auto d = w.lock()) finish(d, true);
  });
  QObject::connect(&d->socket, &QTcpSocket::errorOccurred, [w](QAbstractSocket::SocketError e) {
    auto d = w.lock();
    if (!d) return;
    if (!heldUntilLimit(e)) return finish(d, false);
    // Leaves the signal before the socket is reused.
    base::mainQueue().async([w] {
      if (auto d = w.lock()) dialNext(d);
    });
  });
  dialNext(d);
}

void lookedUp(const QString& name, const std::shared_ptr<std::atomic<int>>& token,
              std::optional<QList<QHostAddress>> found) {
  auto it = waiting().find(name);
  if (it == waiting().end() || it->second.unanswered != token) return;
  if (!found) {
    // Skipped, as nobody waited any more; a probe that came since then still needs the lookup.
    if (*token > 0) LookupPool::get().submit({name, token});
    else waiting().erase(it);
    return;
  }
  const std::vector<std::weak_ptr<Dial>> dials = std::move(it->second.dials);
  waiting().erase(it);
  for (const std::weak_ptr<Dial>& w : dials) {
    auto d = w.lock();
    if (!d || d->done) continue;  // answered at its limit already: the late result is dropped
    if (auto lookup = std::exchange(d->lookup, nullptr)) --*lookup;
    begin(d, *found);
  }
}

}  // namespace

void probe(const QString& addr, int port, std::function<void(bool)> completion) {
  if (port < 1 || port > 65535) {
    base::mainQueue().async([completion = std::move(completion)] {
      if (completion) completion(false);
    });
    return;
  }
  auto d = std::make_shared<Dial>();
  d->completion = std::move(completion);
  d->port = quint16(port);
  d->limit = base::mainQueue().after(kLimit, [d] { finish(d, false); });

  if (QHostAddress literal; literal.setAddress(addr)) {
    begin(d, {literal});
    return;
  }
  // Probes of a name whose lookup is queued or under way wait for that one: a phone that probes a hung
  // name again and again holds one worker, not all of them. The workers never see the dials, which are
  // touched and destroyed on the main queue only.
  auto [it, fresh] = waiting().try_emplace(addr);
  Waiting& w = it->second;
  w.dials.push_back(d);
  ++*w.unanswered;
  d->lookup = w.unanswered;
  if (fresh) LookupPool::get().submit({addr, w.unanswered});
}

}  // namespace CastReach
