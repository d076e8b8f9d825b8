// The AT-SPI tree against a real Qt Quick window of this test's own: Xvfb, a private session bus, the
// accessibility bus launcher and Qt's accessibility bridge switched on. The tree answers through D-Bus, and
// this process's bridge answers on the main thread, so the walks run on a worker thread while the main
// thread runs the event loop. libatspi stays bound to the first bus it meets, so each test needs a process
// of its own, as CTest runs them.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <type_traits>

#include "cast/cast_fakes.h"
#include "cast/session/cast_session.h"
#include "platform/accessibility_tree.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"
#include "support/atspi_bus.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using platform::AccessibleRef;
using platform::AccessibleRole;
using namespace std::chrono_literals;

namespace {

const char kAppName[] = "quillora-ax-fixture";

const char kQml[] = R"(
import QtQuick
import QtQuick.Window
Window {
  id: root
  visible: true
  x: 0; y: 0; width: 400; height: 300
  title: "Fixture"
  property int mirrorPresses: 0
  property int rowPresses: 0
  property bool pinFocused: pin.focus
  Column {
    Rectangle {
      width: 200; height: 40
      Accessible.role: Accessible.CheckBox
      Accessible.name: "Screen Mirroring"
      Accessible.onPressAction: root.mirrorPresses++
    }
    Rectangle {
      width: 200; height: 40
      Accessible.role: Accessible.Button
      Accessible.name: ""
      Accessible.description: "Living Room TV"
      Accessible.onPressAction: root.rowPresses++
    }
    TextInput {
      id: pin
      width: 200; height: 40
      echoMode: TextInput.Password
      Accessible.role: Accessible.EditableText
      Accessible.name: "PIN"
      Accessible.passwordEdit: true
    }
  }
}
)";

// Depth-first search, as the automation walks.
// The desktop's real tree, over the test's accessibility bus.
platform::AccessibilityTree& liveTree() {
  static const std::unique_ptr<platform::AccessibilityTree> tree = platform::makeAtspiTree();
  return *tree;
}

AccessibleRef find(const AccessibleRef& e, int depth, const std::function<bool(const AccessibleRef&)>& pred) {
  if (!e) return nullptr;
  if (pred(e)) return e;
  if (depth < 1) return nullptr;
  for (const auto& c : e->children())
    if (auto hit = find(c, depth - 1, pred)) return hit;
  return nullptr;
}

class AtspiTree : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    ASSERT_TRUE(desktop.ok());
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char arg0[] = "atspi_tree_test";
    static char* argv[] = {arg0, nullptr};
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
    app = std::make_unique<QGuiApplication>(argc, argv);
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->loadData(QByteArray(kQml));
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    root = engine->rootObjects().constFirst();
  }
  void TearDown() override {
    engine.reset();
    app.reset();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  // Runs fn on a worker thread while this thread serves the accessibility bridge. The worker stands for
  // the host's main queue, where the tree's callers run: it installs a manual clock, handed to fn when fn
  // takes one.
  template <class F>
  auto offMain(F fn) {
    auto fut = std::async(std::launch::async, [fn = std::move(fn)]() mutable {
      base::ScopedManualClock host;
      if constexpr (std::is_invocable_v<F&, base::ManualClock&>) return fn(host.clock);
      else return fn();
    });
    while (fut.wait_for(1ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return fut.get();
  }
  // The fixture's window as the tree lists it, once the bridge has registered the application.
  AccessibleRef window() {
    for (int i = 0; i < 100; ++i) {
      auto w = offMain([]() -> AccessibleRef {
        auto apps = liveTree().applications(QString::fromLatin1(kAppName));
        if (apps.empty()) return nullptr;
        auto wins = apps.front()->windows();
        return wins.empty() ? nullptr : wins.front();
      });
      if (w) return w;
      offMain([] {
        std::this_thread::sleep_for(100ms);
        return 0;
      });
    }
    return nullptr;
  }

  TempDir dir;
  AtspiDesktop desktop{QStringLiteral("800x600x24")};
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QObject* root = nullptr;
};

}  // namespace

TEST_F(AtspiTree, FindsControlsByNameAndDescriptionAndPressesThem) {
  const AccessibleRef win = window();
  ASSERT_TRUE(win) << "the fixture never showed up on the accessibility bus";
  EXPECT_TRUE(offMain([] { return liveTree().applications("no-such-app").empty(); }));

  struct Found {
    AccessibleRef toggle, row, pin;
    AccessibleRole toggleRole{}, rowRole{};
    QStringList rowActions;
    bool pinSecure = false, toggleSecure = true;
    bool parentIsWindowAncestor = false;
  };
  const Found f = offMain([win] {
    Found r;
    r.toggle = find(win, 8, [](const AccessibleRef& e) { return e->title() == QLatin1String("Screen Mirroring"); });
    r.row = find(win, 8, [](const AccessibleRef& e) { return e->description() == QLatin1String("Living Room TV"); });
    r.pin = find(win, 8, [](const AccessibleRef& e) { return e->isSecureTextField(); });
    if (r.toggle) {
      r.toggleRole = r.toggle->role();
      r.toggleSecure = r.toggle->isSecureTextField();
    }
    if (r.row) {
      r.rowRole = r.row->role();
      r.rowActions = r.row->actions();
      // Climbing from the row reaches the window.
      AccessibleRef p = r.row;
      for (int i = 0; i < 6 && p && !r.parentIsWindowAncestor; ++i) {
        p = p->parent();
        r.parentIsWindowAncestor = p && p->title() == QLatin1String("Fixture");
      }
    }
    return r;
  });
  ASSERT_TRUE(f.toggle);
  ASSERT_TRUE(f.row);
  ASSERT_TRUE(f.pin);
  EXPECT_EQ(f.toggleRole, AccessibleRole::checkBox);
  EXPECT_FALSE(f.toggleSecure);
  EXPECT_EQ(f.rowRole, AccessibleRole::button);
  EXPECT_TRUE(f.rowActions.contains(QLatin1String(platform::AccessibleElement::kPress)))
      << f.rowActions.join(',').toStdString();
  EXPECT_TRUE(f.parentIsWindowAncestor);

  EXPECT_TRUE(offMain([&] { return f.toggle->press(); }));
  EXPECT_TRUE(offMain([&] { return f.row->press(); }));
  EXPECT_TRUE(offMain([&] { return f.row->press(); }));
  for (int i = 0; i < 50 && root->property("rowPresses").toInt() < 2; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(root->property("mirrorPresses").toInt(), 1);
  EXPECT_EQ(root->property("rowPresses").toInt(), 2);

  offMain([&] { return f.pin->setFocused(); });
  for (int i = 0; i < 50 && !root->property("pinFocused").toBool(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(root->property("pinFocused").toBool());
}

// This desktop has no system mirroring menu: on the live tree the automation's first step finds nothing,
// and the cast is guided, then stopped.
TEST_F(AtspiTree, WithoutAMirroringMenuAnAirPlayCastIsGuidedThenStopped) {
  ASSERT_TRUE(window());  // the bus is up and lists applications
  FakeDisplays displays;
  std::vector<QJsonObject> frames;
  offMain([&](base::ManualClock& clock) {
    const auto desktop = fakes::desktop([&](fakes::Backends& b) {
      b.displays = fakes::borrow(displays);
      b.accessibility = fakes::borrow(liveTree());
    });
    CastSession session(*desktop);
    session.onFrame = [&](const QJsonObject& m) { frames.push_back(m); };
    session.start("r1", {"tv1", "Living Room", "airplay", {}, {}}, true, "auto");
    clock.advanceSeconds(3.0);
    clock.advanceSeconds(120.0);
    clock.runPending();
    return 0;
  });
  std::vector<QString> seen;
  for (const auto& f : frames) {
    if (f["t"] == QLatin1String("cast.err")) seen.push_back(f["code"].toString());
    if (f["t"] == QLatin1String("cast.status") && f["state"] == QLatin1String("stopped")) seen.push_back("stopped");
  }
  EXPECT_EQ(seen, (std::vector<QString>{"nomirror", "stopped"}));
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("cast trigger fail cc"));
}
