// Discovery against a real Avahi daemon on a network of this test's own (loopback and a veth pair), with
// receivers published by avahi-publish. The whole binary moves into that namespace first, so the reach
// tests beside these dial a private loopback too and a name lookup cannot leave the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <map>

#include "cast/discovery/avahi_lab.h"
#include "cast/discovery/cast_discovery.h"
#include "cast/discovery/cast_reach.h"
#include "platform/linux/linux_backends.h"
#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/wait_for.h"

namespace {

// A mount namespace of the binary's own, with nothing propagating back, so a test may mount over system
// files. Entered before any test runs: threads take the namespace of the thread that starts them, and the
// ones that look names up for the reach probe must see what the test mounts.
bool enterOwnMounts() {
  static const bool entered =
      geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (avahi_lab::enterOwnNetwork()) enterOwnMounts();
  }
};
[[maybe_unused]] const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

const QString kLocal = QStringLiteral("Quillora Lab\u2019s Mac");

bool pump(const std::function<bool()>& done, int wallMs) {
  return waitFor(done, std::chrono::milliseconds(wallMs), WaitBetween::Events);
}

class AvahiDiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { makeCoreApplicationIfNone(); }
  void SetUp() override {
    if (!avahi_lab::enterOwnNetwork()) GTEST_SKIP() << "needs root to make a network namespace";
    lab = std::make_unique<avahi_lab::Lab>();
    ASSERT_TRUE(lab->ok()) << lab->error().toStdString();
    // The raw result sets are watched too, so the test knows when hidden receivers have been seen.
    auto spy = [this](const QStringList& types, platform::ServiceBrowser::Results r) {
      return platform::makeServiceBrowser(types,
                                          [this, r](const QString& type, const QList<platform::FoundService>& s) {
                                            raw[type] = s;
                                            r(type, s);
                                          });
    };
    discovery = std::make_unique<CastDiscovery>(spy, kLocal);
    discovery->onChange = [this](const QJsonArray& items) { changes.push_back(items); };
  }
  void TearDown() override {
    discovery.reset();
    lab.reset();
  }
  int everyCopyIn(const QString& type) {
    int n = 0;
    for (const auto& s : raw[type]) {
      // All three IPv4 addresses first, then the link-local IPv6 one(s).
      const bool all = s.hosts.size() >= 4 && s.hosts.mid(0, 3).filter(":").isEmpty() &&
                       s.hosts.contains("127.0.0.1") && s.hosts.contains("10.77.0.1") &&
                       s.hosts.contains("10.77.0.2") && s.hosts.back().startsWith("fe80:") &&
                       !s.hosts.back().contains('%');
      n += all ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<avahi_lab::Lab> lab;
  std::unique_ptr<CastDiscovery> discovery;
  std::map<QString, QList<platform::FoundService>> raw;
  std::vector<QJsonArray> changes;
};

TEST_F(AvahiDiscoveryTest, ListsVideoReceiversWithTheirRecordsAndAddresses) {
  ASSERT_TRUE(lab->publish("Chromecast-Living", "_googlecast._tcp", 8009,
                           {"id=4b1d2c", "fn=Living Room", "md=Chromecast Ultra", "ca=4101"}));
  ASSERT_TRUE(lab->publish("Chromecast-Audio-1", "_googlecast._tcp", 8010, {"id=a0d10", "fn=Kitchen", "ca=2052"}));
  ASSERT_TRUE(lab->publish("Google-Cast-Group-9f3e", "_googlecast._tcp", 32187, {"id=g1", "fn=Everywhere", "ca=4101"}));
  ASSERT_TRUE(lab->publish("Den TV", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:DD:EE:FF", "model=AppleTV6,2"}));
  ASSERT_TRUE(lab->publish("QUILLORA LAB'S MAC", "_airplay._tcp", 7001, {"deviceid=11:22", "model=Mac"}));

  discovery->start();
  // Each service is seen on loopback and on both veth ends, over IPv4 and IPv6: the copies of one name
  // become one result with every address, IPv4 first; the phone gets one of the IPv4 addresses.
  ASSERT_TRUE(pump([&] { return everyCopyIn("_googlecast._tcp") == 3 && everyCopyIn("_airplay._tcp") == 2; }, 20000))
      << "cast " << everyCopyIn("_googlecast._tcp") << ", airplay " << everyCopyIn("_airplay._tcp");
  EXPECT_EQ(raw["_googlecast._tcp"].size(), 3);
  EXPECT_EQ(raw["_airplay._tcp"].size(), 2);

  QJsonArray items = discovery->snapshot();
  const QStringList v4 = {"127.0.0.1", "10.77.0.1", "10.77.0.2"};
  for (int i = 0; i < items.size(); ++i) {
    QJsonObject o = items[i].toObject();
    EXPECT_TRUE(v4.contains(o.take("addr").toString())) << i;
    items[i] = o;
  }
  ASSERT_EQ(items.size(), 2) << QString::fromUtf8(QJsonDocument(items).toJson()).toStdString();
  EXPECT_EQ(items[0].toObject(), (QJsonObject{{"id", "AA:BB:CC:DD:EE:FF"},
                                              {"name", "Den TV"},
                                              {"type", "airplay"},
                                              {"seenBy", "host"},
                                              {"deviceId", "AA:BB:CC:DD:EE:FF"},
                                              {"model", "AppleTV6,2"},
                                              {"port", 7000}}));
  EXPECT_EQ(items[1].toObject(), (QJsonObject{{"id", "4b1d2c"},
                                              {"name", "Living Room"},
                                              {"type", "cast"},
                                              {"seenBy", "host"},
                                              {"deviceId", "4b1d2c"},
                                              {"model", "Chromecast Ultra"},
                                              {"port", 8009}}));
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), discovery->snapshot()) << "the phone was told the list it would read";
  ASSERT_TRUE(discovery->target("4b1d2c"));
  EXPECT_EQ(discovery->target("4b1d2c")->port, 8009);
}

TEST_F(AvahiDiscoveryTest, WithdrawnReceiverIsStaleThenGoneTenToTwelveSecondsLater) {
  QProcess* tv = lab->publish("Bedroom TV", "_googlecast._tcp", 8009, {"id=bed1", "ca=5"});
  ASSERT_TRUE(tv);
  discovery->start();
  ASSERT_TRUE(pump([&] { return discovery->target("bed1") && discovery->target("bed1")->addr; }, 20000));

  lab->withdraw(tv);
  ASSERT_TRUE(pump(
      [&] { return !changes.empty() && changes.back().size() == 1 && changes.back()[0].toObject()["stale"].toBool(); },
      10000));
  QElapsedTimer sinceStale;
  sinceStale.start();
  ASSERT_TRUE(pump([&] { return changes.back().isEmpty(); }, 16000));
  const double s = sinceStale.elapsed() / 1000.0;
  EXPECT_GE(s, 9.8);
  EXPECT_LE(s, 12.5);
}

TEST_F(AvahiDiscoveryTest, StopClosesTheBrowserAndAFreshStartFindsReceiversAgain) {
  ASSERT_TRUE(lab->publish("Office TV", "_googlecast._tcp", 8009, {"id=off1"}));
  discovery->start();
  ASSERT_TRUE(pump([&] { return discovery->snapshot().size() == 1 && discovery->target("off1")->addr; }, 20000));
  discovery->stop();
  const size_t before = changes.size();
  pump([] { return false; }, 300);
  EXPECT_EQ(changes.size(), before) << "stop reports nothing";
  EXPECT_FALSE(discovery->target("off1")->present);
  discovery->start();
  ASSERT_TRUE(pump([&] { return discovery->target("off1")->present; }, 20000));
  // The first report of the fresh start has the receiver back; later ones may follow as the copies on the
  // other interfaces resolve in whatever order they come and settle its address.
  ASSERT_GT(changes.size(), before);
  ASSERT_EQ(changes[before].size(), 1) << QJsonDocument(changes[before]).toJson().toStdString();
  EXPECT_FALSE(changes[before][0].toObject().contains("stale"))
      << QJsonDocument(changes[before]).toJson().toStdString();
}

TEST_F(AvahiDiscoveryTest, DaemonThatGoesAwayLeavesReceiversStaleAndIsUsedAgainWhenBack) {
  ASSERT_TRUE(lab->publish("Hall TV", "_googlecast._tcp", 8009, {"id=hall1"}));
  discovery->start();
  ASSERT_TRUE(pump([&] { return discovery->target("hall1") && discovery->target("hall1")->addr; }, 20000));

  // Without a daemon nothing is known to be there any more.
  lab->stopDaemon();
  ASSERT_TRUE(pump([&] { return !discovery->target("hall1")->present; }, 10000));
  EXPECT_TRUE(discovery->snapshot()[0].toObject()["stale"].toBool());

  // The client reconnects by itself and browses again.
  ASSERT_TRUE(lab->restartDaemon()) << lab->error().toStdString();
  ASSERT_TRUE(lab->publish("Hall TV", "_googlecast._tcp", 8009, {"id=hall1"}));
  ASSERT_TRUE(pump([&] { return discovery->target("hall1") && discovery->target("hall1")->present; }, 20000));
}

// Avahi gives a service's TXT record only with a successful lookup. A receiver whose lookup never succeeds
// (its host has no address) is unknown and not listed: without its record it could be a speaker or a group.
// A known receiver whose records later time out (its host's address goes) keeps its record, name and id,
// so the phone's id for it still works.
TEST_F(AvahiDiscoveryTest, FailedLookupsKeepWhatWasKnownAndListNoReceiverNeverFound) {
  QProcess* address = lab->publishAddress("tv-5e1f.local", "10.77.0.9");
  ASSERT_TRUE(address);
  ASSERT_TRUE(lab->publish("Chromecast-5e1f", "_googlecast._tcp", 8009, {"id=5e1f", "fn=Living Room", "ca=4101"},
                           "tv-5e1f.local"));
  ASSERT_TRUE(lab->publish("Chromecast-Audio-7", "_googlecast._tcp", 8009, {"id=a7", "ca=2052"}, "gone-a7.local"));
  ASSERT_TRUE(lab->publish("Den TV", "_airplay._tcp", 7000, {"deviceid=AA:BB"}, "gone-den.local"));
  discovery->start();
  ASSERT_TRUE(pump([&] { return discovery->target("5e1f") && discovery->target("5e1f")->addr == "10.77.0.9"; }, 20000));

  lab->withdraw(address);
  // Until every copy of the TV has seen its lookup fail; the lookups of the other two, begun before, have
  // timed out by then.
  auto failed = [&](const QString& type, const QString& name) {
    for (const auto& s : raw[type])
      if (s.name == name) return !s.lookupError.isEmpty();
    return false;
  };
  ASSERT_TRUE(pump([&] { return failed("_googlecast._tcp", "Chromecast-5e1f"); }, 20000));

  EXPECT_EQ(raw["_googlecast._tcp"].size(), 1);
  EXPECT_TRUE(raw["_airplay._tcp"].isEmpty());
  const QJsonArray items = discovery->snapshot();
  ASSERT_EQ(items.size(), 1) << QJsonDocument(items).toJson().toStdString();
  EXPECT_EQ(items[0].toObject(), (QJsonObject{{"id", "5e1f"},
                                              {"name", "Living Room"},
                                              {"type", "cast"},
                                              {"seenBy", "host"},
                                              {"deviceId", "5e1f"},
                                              {"addr", "10.77.0.9"},
                                              {"port", 8009}}));
  for (const QJsonArray& list : changes) EXPECT_LE(list.size(), 1) << QJsonDocument(list).toJson().toStdString();
}

// A name lookup that fails (no name server is reachable from here) is held until the limit like a refusal.
TEST(CastReachOwnNetwork, NameThatDoesNotResolveAnswersFalseAtTheLimit) {
  if (!avahi_lab::enterOwnNetwork()) GTEST_SKIP() << "needs root to make a network namespace";
  makeCoreApplicationIfNone();
  base::ScopedManualClock clock;
  std::vector<bool> answers;
  CastReach::probe(QStringLiteral("receiver.invalid"), 8009, [&](bool ok) { answers.push_back(ok); });
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 500) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    clock.clock.runPending();
  }
  EXPECT_TRUE(answers.empty());
  clock.clock.advanceSeconds(1.5);
  EXPECT_EQ(answers, std::vector<bool>{false});
}

// Lookups of names that a silent name server holds (each until the resolver gives up) run beside the next
// probe's lookup, not ahead of it: a good name still answers at once. The name server is a UDP socket of
// this test that reads nothing, named by a resolv.conf mounted over the system's in this binary's own mount
// namespace.
TEST(CastReachOwnNetwork, HungLookupsDoNotHoldBackTheNextProbe) {
  if (!avahi_lab::enterOwnNetwork() || !enterOwnMounts()) GTEST_SKIP() << "needs root to make namespaces";
  makeCoreApplicationIfNone();
  base::ScopedManualClock clock;

  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
  QTemporaryDir dir;
  QFile conf(dir.filePath("resolv.conf"));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  // Short waits, so that the lookups still held when the test ends give up soon after.
  conf.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
  conf.close();
  ASSERT_EQ(mount(conf.fileName().toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);

  QTcpServer tv;
  ASSERT_TRUE(tv.listen(QHostAddress::LocalHost, 0));
  std::vector<bool> held, good;
  for (int i = 0; i < 5; ++i) {
    CastReach::probe(QStringLiteral("tv-%1.example.test").arg(i), 8009, [&](bool ok) { held.push_back(ok); });
  }
  // Probed again while its lookup hangs: it waits for the same lookup.
  CastReach::probe(QStringLiteral("tv-0.example.test"), 8009, [&](bool ok) { held.push_back(ok); });
  // A name from the hosts file needs no name server, but is looked up all the same.
  QElapsedTimer t;
  t.start();
  CastReach::probe(QStringLiteral("localhost"), tv.serverPort(), [&](bool ok) { good.push_back(ok); });
  while (good.empty() && t.elapsed() < 1500) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    clock.clock.runPending();
  }
  EXPECT_EQ(good, std::vector<bool>{true}) << "after " << t.elapsed() << " ms";
  EXPECT_TRUE(held.empty());
  // The held names do reach the silent server (the first label of each question, behind the header), and
  // the name probed twice is asked for as often as the others: its second probe waits for the same lookup.
  std::map<QByteArray, int> asked;
  auto receive = [&](long waitMs) {
    timeval wait{0, waitMs * 1000};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char query[512];
    const ssize_t n = ::recv(silent, query, sizeof query, 0);
    if (n > 13) ++asked[QByteArray(query + 13, std::min<int>(uint8_t(query[12]), int(n) - 13))];
    return n > 0;
  };
  while (asked.size() < 5 && receive(999)) {
  }
  while (receive(300)) {
  }
  EXPECT_EQ(asked.size(), 5u);
  for (const QByteArray name : {"tv-0", "tv-1", "tv-2", "tv-3", "tv-4"}) {
    EXPECT_EQ(asked[name], asked["tv-1"]) << name.constData();
  }
  EXPECT_GT(asked["tv-1"], 0);
  // The held probes answer at their limit; the lookups still under way are no longer waited for.
  clock.clock.advanceSeconds(1.5);
  EXPECT_EQ(held, std::vector<bool>(6, false));

  ::close(silent);
  EXPECT_EQ(umount2("/etc/resolv.conf", MNT_DETACH), 0) << strerror(errno);
}

}  // namespace
