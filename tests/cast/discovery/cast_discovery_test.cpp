/*
 * Tests CastDiscovery without a network: a fake browser hands it result sets and a manual clock
 * moves its time. A test passes a complete set for one service type through FakeNetwork::show(),
 * which calls the callback that CastDiscovery gave the browser factory. It then checks what came
 * out in three places: the lists sent through onChange, snapshot(), and target(). The number of
 * onChange calls matters as much as their content, because many cases demand that nothing is sent.
 * The discovery must be started before show() can deliver, and the clock must be advanced for a
 * sweep to run.
 */
#include "cast/discovery/cast_discovery.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using platform::FoundService;
using Txt = QList<QPair<QByteArray, QByteArray>>;

const QString kCast = QStringLiteral("_googlecast._tcp");
const QString kAirPlay = QStringLiteral("_airplay._tcp");

// The network as the discovery sees it: whatever result sets the test hands over.
struct FakeNetwork {
  // Set by the factory when browsing starts and emptied when the FakeBrowser is destroyed, so it
  // is callable only while a browser lives.
  platform::ServiceBrowser::Results deliver;
  QStringList types;
  int browsersAlive = 0;

  // Each call stands for everything currently seen of that type: a receiver left out of `services`
  // counts as gone. The ASSERT returns from this function only, so without a browser the test is
  // marked failed but carries on after the call.
  void show(const QString& type, const QList<FoundService>& services) {
    ASSERT_TRUE(deliver) << "no browser is running";
    deliver(type, services);
  }
};

// Stands in for the real browser and only tracks its own lifetime in the FakeNetwork, which must
// outlive it because the destructor writes there.
class FakeBrowser final : public platform::ServiceBrowser {
 public:
  explicit FakeBrowser(FakeNetwork* n) : n_(n) { ++n_->browsersAlive; }
  ~FakeBrowser() override {
    --n_->browsersAlive;
    // This clears whatever callback is set, so an old browser has to be gone before the factory
    // makes the next one; otherwise the new browser's callback would be lost.
    n_->deliver = nullptr;
  }

 private:
  FakeNetwork* n_;
};

// The factory records what CastDiscovery asked for and exposes its callback to the test. Only the
// pointer is captured, so `n` must outlive every discovery built with it.
CastDiscovery::BrowserFactory fakeFactory(FakeNetwork* n) {
  return [n](const QStringList& types, platform::ServiceBrowser::Results r) {
    n->types = types;
    n->deliver = std::move(r);
    return std::make_unique<FakeBrowser>(n);
  };
}

// A receiver as the browser reports it after a successful lookup. A receiver whose lookup never succeeded
// is not in the browser's results at all: the TXT record comes only with a successful lookup.
FoundService svc(const QString& name, Txt txt = {}, const QStringList& hosts = {QStringLiteral("10.0.0.9")},
                 quint16 port = 8009) {
  return FoundService{name, std::move(txt), hosts, port, {}};
}

// A later lookup of a receiver found before failed: the browser still reports what it knew, with the error.
FoundService failedLater(FoundService known, const QString& error = QStringLiteral("Timeout reached")) {
  // `known` is a copy, so the caller's own value stays a successful result and can be delivered
  // again later as a recovered lookup.
  known.lookupError = error;
  return known;
}

// Compact output with QJsonObject's sorted keys gives one fixed text per value, so items can be
// compared as strings and failures print readably.
std::string json(const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString(); }

// Holds the typographic apostrophe U+2019, so the own-name rows can check that a plain ' matches
// it as well.
const QString kLocal = QStringLiteral("Ana\u2019s Laptop");

// Starts a discovery on an empty network and collects each list it sends. `clock` and `net` are
// declared before `d` so that they are destroyed after it: the browser owned by `d` still writes
// to `net` in its destructor.
class CastDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.onChange = [this](const QJsonArray& items) { changes.push_back(items); };
    d.start();
  }

  base::ScopedManualClock clock;
  FakeNetwork net;
  CastDiscovery d{fakeFactory(&net), kLocal};
  std::vector<QJsonArray> changes;
};

// One receiver's TXT record and name against what the phone gets: listed or not, and with which fields.
struct TxtRow {
  const char* what;
  QString type;
  QString service;
  Txt txt;
  const char* want;  // the item as compact JSON without addr/port/seenBy, or nullptr when hidden
};

// Runs each row through a discovery of its own. A hidden receiver must also cause no onChange
// call, not merely be absent from the snapshot.
TEST(CastDiscoveryTxt, RecordsDecideWhatIsListedAndHow) {
  // For "ca", the lowest bit decides: 4 (100) and 6 (110) are hidden, 5 (101) is listed, and so is
  // -3, whose lowest bit is set in two's complement. A value that does not parse, such as "", "x",
  // "-" or 2^64, hides nothing. Keys match in any case, which is why "CA" 4 hides its row. Without
  // an id the item's id is built from the displayed name and the kind, as in "Living Room|cast".
  const std::vector<TxtRow> rows = {
      {"ca 4 lacks video", kCast, "TV", {{"id", "a1"}, {"ca", "4"}}, nullptr},
      {"ca 6 lacks video", kCast, "TV", {{"id", "a1"}, {"ca", "6"}}, nullptr},
      {"ca +4 is a number", kCast, "TV", {{"id", "a1"}, {"ca", "+4"}}, nullptr},
      {"ca 5 has video",
       kCast,
       "TV",
       {{"id", "a1"}, {"ca", "5"}},
       R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"ca -3 odd",
       kCast,
       "TV",
       {{"id", "a1"}, {"ca", "-3"}},
       R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"ca empty", kCast, "TV", {{"id", "a1"}, {"ca", ""}}, R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"ca not a number",
       kCast,
       "TV",
       {{"id", "a1"}, {"ca", "x"}},
       R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"ca beyond 64 bits",
       kCast,
       "TV",
       {{"id", "a1"}, {"ca", "18446744073709551616"}},
       R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"ca sign only",
       kCast,
       "TV",
       {{"id", "a1"}, {"ca", "-"}},
       R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"no ca", kCast, "TV", {{"id", "a1"}}, R"({"deviceId":"a1","id":"a1","name":"TV","type":"cast"})"},
      {"speaker group", kCast, "Google-Cast-Group-1f2e", {{"id", "g"}, {"ca", "5"}}, nullptr},
      {"fn is the name",
       kCast,
       "Chromecast-77",
       {{"id", "c7"}, {"fn", "Living Room"}, {"md", "Chromecast"}},
       R"({"deviceId":"c7","id":"c7","model":"Chromecast","name":"Living Room","type":"cast"})"},
      {"keys in capitals",
       kCast,
       "Chromecast-77",
       {{"ID", "c7"}, {"FN", "Living Room"}, {"Md", "Chromecast"}, {"CA", "4"}},
       nullptr},
      {"FN in capitals",
       kCast,
       "Chromecast-77",
       {{"FN", "Living Room"}},
       R"({"id":"Living Room|cast","name":"Living Room","type":"cast"})"},
      {"no id", kCast, "Kitchen", {}, R"({"id":"Kitchen|cast","name":"Kitchen","type":"cast"})"},
      {"airplay keys",
       kAirPlay,
       "Den TV",
       {{"deviceid", "AA:BB"}, {"model", "AppleTV6,2"}, {"fn", "ignored"}},
       R"({"deviceId":"AA:BB","id":"AA:BB","model":"AppleTV6,2","name":"Den TV","type":"airplay"})"},
      {"airplay ignores cast keys",
       kAirPlay,
       "Den TV",
       {{"id", "x"}, {"md", "y"}, {"ca", "4"}},
       R"({"id":"Den TV|airplay","name":"Den TV","type":"airplay"})"},
      {"own name", kAirPlay, kLocal, {}, nullptr},
      {"own name, plain apostrophe and case", kAirPlay, "ana's LAPTOP", {}, nullptr},
      {"own name, typographic apostrophe and case", kAirPlay, "ANA\u2019S laptop", {}, nullptr},
      {"only like the own name",
       kAirPlay,
       "Ana's Laptop 2",
       {},
       R"({"id":"Ana's Laptop 2|airplay","name":"Ana's Laptop 2","type":"airplay"})"},
      {"own name is only an AirPlay rule",
       kCast,
       kLocal,
       {},
       "{\"id\":\"Ana\u2019s Laptop|cast\",\"name\":\"Ana\u2019s Laptop\",\"type\":\"cast\"}"},
  };
  for (const TxtRow& r : rows) {
    SCOPED_TRACE(r.what);
    // Everything is rebuilt per row, so no receiver or change count carries over. The order
    // matters as in the fixture: `d` has to be destroyed before `net`.
    base::ScopedManualClock clock;
    FakeNetwork net;
    CastDiscovery d(fakeFactory(&net), kLocal);
    int changes = 0;
    d.onChange = [&](const QJsonArray&) { ++changes; };
    d.start();
    net.show(r.type, {svc(r.service, r.txt)});
    const QJsonArray items = d.snapshot();
    if (!r.want) {
      EXPECT_EQ(items.size(), 0) << json(items);
      EXPECT_EQ(changes, 0);
      continue;
    }
    ASSERT_EQ(items.size(), 1);
    QJsonObject item = items[0].toObject();
    // take() checks the fields that are the same in every row and removes them, so `want` has to
    // spell out only the rest. The comparison below is then exact: an unexpected extra field fails
    // it too.
    EXPECT_EQ(item.take("seenBy").toString(), "host");
    EXPECT_EQ(item.take("addr").toString(), "10.0.0.9");
    EXPECT_EQ(item.take("port").toInt(), 8009);
    EXPECT_EQ(json(QJsonArray{item}), std::string("[") + r.want + "]");
    EXPECT_EQ(changes, 1);
  }
}

TEST_F(CastDiscoveryTest, BrowsesCastThenAirPlayAndStartStopAreIdempotent) {
  EXPECT_EQ(net.types, (QStringList{kCast, kAirPlay}));
  EXPECT_EQ(net.browsersAlive, 1);
  d.start();
  // A second browser kept beside the first would make this 2.
  EXPECT_EQ(net.browsersAlive, 1);
  d.stop();
  d.stop();
  EXPECT_EQ(net.browsersAlive, 0);
  EXPECT_FALSE(d.isRunning());
  EXPECT_EQ(clock.clock.pendingTimers(), 0u) << "the sweep stops with browsing";
}

// Decides which differences are worth a message: a new model only updates the stored target, while
// a new id or name sends the list. The receiver is the same one throughout because its service
// name stays "TV".
TEST_F(CastDiscoveryTest, ModelChangeAloneIsStoredButNotSent) {
  net.show(kCast, {svc("TV", {{"id", "a1"}, {"md", "Old"}})});
  ASSERT_EQ(changes.size(), 1u);
  net.show(kCast, {svc("TV", {{"id", "a1"}, {"md", "New"}})});
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(d.snapshot()[0].toObject()["model"].toString(), "New");
  // A record that stops naming the model keeps the last one.
  net.show(kCast, {svc("TV", {{"id", "a1"}})});
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(d.snapshot()[0].toObject()["model"].toString(), "New");

  // Identity and name changes are sent; a device id that goes away counts.
  net.show(kCast, {svc("TV", {{"id", "a2"}})});
  ASSERT_EQ(changes.size(), 2u);
  net.show(kCast, {svc("TV", {{"id", "a2"}, {"fn", "Den"}})});
  ASSERT_EQ(changes.size(), 3u);
  net.show(kCast, {svc("TV", {{"fn", "Den"}})});
  ASSERT_EQ(changes.size(), 4u);
  // With the id gone from the record, the item falls back to name and kind, and the old "a2" must
  // not linger as deviceId.
  EXPECT_EQ(changes.back()[0].toObject()["id"].toString(), "Den|cast");
  EXPECT_FALSE(changes.back()[0].toObject().contains("deviceId"));
}

// The limit is 10 s stale and sweeps come every 2 s, so removal is announced 10 to 12 s after the
// receiver went. It goes at 0.5 s on the clock here; the checks are made at 10.4 s, 10.6 s and
// 12.1 s. The snapshot applies the limit itself when read, whereas onChange waits for the sweep.
TEST_F(CastDiscoveryTest, GoneReceiverIsStaleThenRemovedBetweenTenAndTwelveSeconds) {
  net.show(kCast, {svc("TV", {{"id", "a1"}})});
  clock.clock.advanceSeconds(0.5);
  net.show(kCast, {});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes.back()[0].toObject()["stale"].toBool());
  EXPECT_EQ(d.snapshot().size(), 1);
  // A stale receiver can still be looked up; `present` is what tells it from a live one.
  ASSERT_TRUE(d.target("a1"));
  EXPECT_FALSE(d.target("a1")->present);

  clock.clock.advanceSeconds(9.9);  // sweeps at 2..10 s: 9.5 s stale at most
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(d.snapshot().size(), 1);
  clock.clock.advanceSeconds(0.2);  // 10.1 s: no longer listed, but nobody is told before the sweep
  EXPECT_EQ(d.snapshot().size(), 0);
  EXPECT_EQ(changes.size(), 2u);
  clock.clock.advanceSeconds(1.5);  // the 12 s sweep, 11.5 s after it went
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes.back().size(), 0);
  EXPECT_FALSE(d.target("a1"));
}

TEST_F(CastDiscoveryTest, StaleReceiverThatReturnsKeepsItsAddressUnlessItMoved) {
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"10.0.0.9"}, 8009)});
  net.show(kCast, {});
  clock.clock.advanceSeconds(5);
  // Back where it was; then a later lookup of it fails: the address known still stands, and nothing changes.
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"10.0.0.9"}, 8009)});
  net.show(kCast, {failedLater(svc("TV", {{"id", "a1"}}, {"10.0.0.9"}, 8009))});
  // The three are: found, gone stale, back again. The failed lookup adds none.
  ASSERT_EQ(changes.size(), 3u);
  QJsonObject item = changes.back()[0].toObject();
  EXPECT_FALSE(item.contains("stale"));
  EXPECT_EQ(item["addr"].toString(), "10.0.0.9");
  EXPECT_EQ(item["port"].toInt(), 8009);
  clock.clock.advanceSeconds(30);
  EXPECT_EQ(changes.size(), 3u) << "a present receiver is never swept";

  // A receiver that moved is cast to where it is now.
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"10.0.0.77"}, 9000)});
  ASSERT_EQ(changes.size(), 4u);
  item = changes.back()[0].toObject();
  EXPECT_EQ(item["addr"].toString(), "10.0.0.77");
  EXPECT_EQ(item["port"].toInt(), 9000);
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"10.0.0.77"}, 9000)});
  EXPECT_EQ(changes.size(), 4u);
}

// A result set speaks for its own type only, so the empty AirPlay set must leave the cast target
// present.
TEST_F(CastDiscoveryTest, EachKindOnlyRetiresItsOwnTargets) {
  net.show(kCast, {svc("TV", {{"id", "a1"}})});
  net.show(kAirPlay, {svc("Den", {{"deviceid", "d1"}})});
  net.show(kAirPlay, {svc("Den", {{"deviceid", "d1"}})});
  EXPECT_EQ(changes.size(), 2u) << "an unchanged set sends nothing";
  net.show(kAirPlay, {});
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(d.target("a1")->present);
  EXPECT_FALSE(d.target("d1")->present);
}

TEST_F(CastDiscoveryTest, SnapshotSortsByNameThenKindCaseSensitively) {
  net.show(kCast, {svc("beta"), svc("alpha"), svc("Alpha"), svc("Same"), svc("Zed")});
  net.show(kAirPlay, {svc("Same"), svc("Ärger")});
  QStringList order;
  for (const auto& v : d.snapshot()) order << v.toObject()["name"].toString() + '/' + v.toObject()["type"].toString();
  // The order follows character codes: capitals come before small letters and "Ä" (U+00C4) after
  // "z". The two "Same" entries are ordered by kind, "airplay" before "cast".
  EXPECT_EQ(order, (QStringList{"Alpha/cast", "Same/airplay", "Same/cast", "Zed/cast", "alpha/cast", "beta/cast",
                                "\u00c4rger/airplay"}));
}

TEST_F(CastDiscoveryTest, AddressesHaveNoZoneAndIPv4WinsWithoutFlapping) {
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"fe80::1%eth0"}, 8009)});
  EXPECT_EQ(d.snapshot()[0].toObject()["addr"].toString(), "fe80::1");
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"fe80::1%wlan0"}, 8009)});
  EXPECT_EQ(changes.size(), 1u) << "another zone of the same address is no move";

  // An IPv4 copy turns up: it can be dialled, the link-local address without its zone cannot.
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"10.0.0.5", "fe80::1%eth0"}, 8009)});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(d.target("a1")->addr, "10.0.0.5");
  // More copies, in whatever order, leave a still valid address alone.
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"192.168.1.5", "10.0.0.5", "fe80::1"}, 8009)});
  // Even a set without any IPv4 address does not switch back to IPv6, so copies that come and go
  // cannot make the address flap. A different IPv4 address, by contrast, counts as a move, as the
  // stale-receiver test shows.
  net.show(kCast, {svc("TV", {{"id", "a1"}}, {"fe80::1"}, 8009)});
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(d.target("a1")->addr, "10.0.0.5");
}

class CastDiscoveryLogTest : public CastDiscoveryTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp(), which starts the discovery, so that its log lines land in
    // the test's own file from the beginning.
    HostLog::setPathForTesting(dir.file("host.log"));
    CastDiscoveryTest::SetUp();
  }
  void TearDown() override {
    // Flush while the path still points at the test's file, then move the path away before the
    // fixture destroys `dir`.
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  QString log() { return hostLogText(dir.file("host.log")); }
  TempDir dir;
};

TEST_F(CastDiscoveryLogTest, FailedLookupKeepsWhatWasKnownAndIsLoggedEscapedOnce) {
  // The name holds quotes, a backslash and a newline followed by text shaped like a real "cast
  // targets N" line. Written raw, it would look like a separate log entry.
  const QString hostile = QStringLiteral("Evil \"TV\\\"\ncast targets 99");
  const FoundService known = svc(hostile, {{"id", "e1"}, {"fn", "Den"}}, {"10.0.0.3"}, 8009);
  net.show(kCast, {known});
  net.show(kCast, {failedLater(known), svc("Other")});
  net.show(kCast, {failedLater(known), svc("Other")});
  ASSERT_EQ(changes.size(), 2u) << "a failed lookup alone changes nothing";
  ASSERT_TRUE(d.target("e1"));
  EXPECT_EQ(d.target("e1")->name, "Den");
  EXPECT_EQ(d.target("e1")->addr, "10.0.0.3");
  EXPECT_EQ(d.target("e1")->port, 8009);

  // The text as it must stand in the log: each quote and backslash gains a backslash, and the
  // newline becomes the two characters \n.
  const QString line = QStringLiteral(
      "cast target \"Evil \\\"TV\\\\\\\"\\ncast targets 99\" lookup failed (Timeout reached); what was known is kept");
  // Two result sets in a row carried the failure, yet it is logged once.
  EXPECT_EQ(log().count(line), 1) << log().toStdString();
  EXPECT_FALSE(log().contains(QStringLiteral("\ncast targets 99"))) << "a name must not forge a log line";
  EXPECT_TRUE(log().contains(QStringLiteral("cast targets 1\n")));
  EXPECT_TRUE(log().contains(QStringLiteral("cast targets 2\n")));

  // A lookup that works again clears the failure; the next one is logged again.
  net.show(kCast, {known, svc("Other")});
  net.show(kCast, {failedLater(known), svc("Other")});
  EXPECT_EQ(log().count(line), 2);
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(CastDiscoveryTest, StopThenStartReportsNothingUntilResultsComeBack) {
  net.show(kCast, {svc("TV", {{"id", "a1"}}), svc("Old", {{"id", "o1"}})});
  clock.clock.advanceSeconds(3);
  net.show(kCast, {svc("TV", {{"id", "a1"}})});
  ASSERT_EQ(changes.size(), 2u);
  d.stop();
  d.start();
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(net.browsersAlive, 1);
  // Stopping marks every receiver absent without sending anything; only a new result makes it
  // present again.
  EXPECT_FALSE(d.target("a1")->present);
  ASSERT_TRUE(d.target("o1")) << "stop forgets nothing";

  clock.clock.advanceSeconds(1);
  net.show(kCast, {svc("TV", {{"id", "a1"}})});
  // The return is sent although the last list already showed "TV" as present.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(d.target("a1")->present);
  clock.clock.advanceSeconds(
      9.5);  // the sweeps run 2 s apart from the new start: 13 s is the first 10 s after "Old" went
  EXPECT_FALSE(d.target("o1"));
  // "Old" went at 3 s and is exactly 10 s stale at the 13 s sweep, so the limit is inclusive. The
  // clock stands at 13.5 s, before the next sweep at 15 s.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes.back().size(), 1);
}

TEST_F(CastDiscoveryTest, TargetLookupFindsPresentOrStaleByIdOnly) {
  net.show(kCast, {svc("TV", {{"id", "a1"}}), svc("Kitchen")});
  EXPECT_EQ(d.target("Kitchen|cast")->name, "Kitchen");
  // The key is built from kind and service name, not from the id, and target() does not search by
  // it.
  EXPECT_EQ(d.target("a1")->key, "cast|TV");
  EXPECT_FALSE(d.target("TV|cast")) << "a device with an id is found by that id";
  EXPECT_FALSE(d.target("nothing"));
}

TEST(CastDiscoveryLifetime, ResultsAfterDestructionOrStopDoNothing) {
  base::ScopedManualClock clock;
  FakeNetwork net;
  platform::ServiceBrowser::Results kept;
  auto factory = [&](const QStringList& t, platform::ServiceBrowser::Results r) {
    // Keeps a copy of its own, because the one in `net` is cleared when the browser goes and
    // show() could then deliver nothing.
    kept = r;
    return fakeFactory(&net)(t, std::move(r));
  };
  int changes = 0;
  {
    CastDiscovery d(factory, {});
    d.onChange = [&](const QJsonArray&) { ++changes; };
    d.start();
    d.stop();
    kept(kCast, {svc("TV")});  // a browser that reports late
    EXPECT_EQ(d.snapshot().size(), 0);
  }
  // The discovery no longer exists here, so the callback has to notice that by itself and must not
  // touch the destroyed object.
  kept(kCast, {svc("TV")});
  EXPECT_EQ(changes, 0);
}

}  // namespace
