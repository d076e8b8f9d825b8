/*
 * Lets a test run cast code with no real desktop behind it, by answering the platform interfaces
 * from plain fields the test sets. A test makes nodes with node() and hangs them under an
 * application from FakeTree::addApp; the code under test then walks them through applications(),
 * windows(), children() and parent(). Links downwards own their nodes and the link upwards is
 * weak, so a tree is freed once its root is let go. Nothing here locks, so keep it to one thread.
 */
#pragma once
// Doubles of the desktop for the cast tests: an accessibility tree built by the test, a display list whose
// mirroring the test switches, and a keep-awake that records what it was asked.
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/accessibility_tree.h"
#include "platform/displays.h"
#include "platform/keep_awake.h"
#include "support/fake_desktop.h"

struct FakeNode : platform::AccessibleElement, std::enable_shared_from_this<FakeNode> {
  platform::AccessibleRole nodeRole = platform::AccessibleRole::other;
  bool secure = false;
  QString id, nodeTitle, desc;
  QStringList nodeActions;
  std::vector<std::shared_ptr<FakeNode>> kids, wins;
  std::weak_ptr<FakeNode> up;
  int presses = 0, focuses = 0;
  std::function<void()> onPress;

  platform::AccessibleRole role() override { return nodeRole; }
  bool isSecureTextField() override { return secure; }
  QString identifier() override { return id; }
  QString title() override { return nodeTitle; }
  QString description() override { return desc; }
  std::vector<platform::AccessibleRef> children() override { return {kids.begin(), kids.end()}; }
  std::vector<platform::AccessibleRef> windows() override { return {wins.begin(), wins.end()}; }
  platform::AccessibleRef parent() override { return up.lock(); }
  QStringList actions() override { return nodeActions; }
  // The press is counted and onPress runs even when the node has no press action; only the result
  // differs. The actions are read after the callback, so an onPress that changes nodeActions also
  // changes what this returns.
  bool press() override {
    ++presses;
    if (onPress) onPress();
    return nodeActions.contains(QLatin1String(kPress));
  }
  bool setFocused() override {
    ++focuses;
    return true;
  }

  // Adds a child (or a window, for an application) and returns it.
  std::shared_ptr<FakeNode> add(std::shared_ptr<FakeNode> n, bool asWindow = false) {
    // This node must already be held by a shared_ptr, as node() and addApp arrange; on a bare
    // FakeNode shared_from_this throws std::bad_weak_ptr.
    n->up = shared_from_this();
    (asWindow ? wins : kids).push_back(n);
    return n;
  }
};

inline std::shared_ptr<FakeNode> node(platform::AccessibleRole role, QString title = {}, QString desc = {},
                                      QString id = {}, bool pressable = false) {
  auto n = std::make_shared<FakeNode>();
  n->nodeRole = role;
  n->nodeTitle = std::move(title);
  n->desc = std::move(desc);
  n->id = std::move(id);
  if (pressable) n->nodeActions << QString::fromLatin1(platform::AccessibleElement::kPress);
  return n;
}

class FakeTree : public platform::AccessibilityTree {
 public:
  std::vector<platform::AccessibleRef> applications(const QString& appId) override {
    std::vector<platform::AccessibleRef> out;
    auto [from, to] = apps.equal_range(appId);
    // Several applications may share one id; they come back in the order they were added, and an
    // unknown id gives an empty list.
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
  }
  std::shared_ptr<FakeNode> addApp(const QString& appId) {
    auto a = node(platform::AccessibleRole::other, appId);
    apps.emplace(appId, a);
    return a;
  }
  std::multimap<QString, std::shared_ptr<FakeNode>> apps;
};

class FakeDisplays : public platform::DisplaySource {
 public:
  std::vector<platform::Display> displays() override {
    std::vector<platform::Display> ds{{69733378, QRect(0, 0, 1920, 1080), true, QStringLiteral("Built-in"), mirrored},
                                      {1, QRect(1920, 0, 1280, 720), false, QStringLiteral("TV"), mirrored}};
    return ds;
  }
  std::optional<QPointF> pointer() override { return std::nullopt; }
  bool mirrored = false;
};

struct KeepAwakeLog {
  QStringList calls;
};

class FakeKeepAwake : public platform::KeepAwake {
 public:
  // The log is shared, so a test that keeps its own pointer can still read the calls after this
  // object is gone.
  explicit FakeKeepAwake(std::shared_ptr<KeepAwakeLog> log) : log_(std::move(log)) {}
  void holdIdle() override { log_->calls << QStringLiteral("holdIdle"); }
  void releaseIdle() override { log_->calls << QStringLiteral("releaseIdle"); }
  void holdScreenSaver() override { log_->calls << QStringLiteral("holdScreenSaver"); }
  void releaseScreenSaver() override { log_->calls << QStringLiteral("releaseScreenSaver"); }

 private:
  std::shared_ptr<KeepAwakeLog> log_;
};
