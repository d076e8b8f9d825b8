// Other applications' controls through AT-SPI. Every libatspi call runs on the process's one accessibility
// thread (atspi_loop.h); the main queue hands each call in and waits a bounded time, and a call that does
// not come back in time reads as empty.
#include "platform/accessibility_tree.h"

#include <atomic>
#include <chrono>

#include "base/queue_check.h"
#include "platform/linux/atspi_loop.h"
#include "platform/linux/linux_backends.h"

namespace platform {

namespace {

// Longer than one application call, so a slow answer is still taken; bounded, so a hung one is not waited for.
constexpr auto kWaitLimit = std::chrono::milliseconds(1000);

// Runs fn on the accessibility thread and waits for it; fallback when it did not answer in time.
template <class R>
R onLoop(std::function<R()> fn, R fallback) {
  return atspi::Loop::shared().call<R>(std::move(fn), std::move(fallback), kWaitLimit);
}

QString takeText(gchar* s) {
  g_autofree gchar* owned = s;
  return owned ? QString::fromUtf8(owned) : QString();
}

// The toolkits' names for the action a click performs.
bool isPressName(const QString& lower) {
  return lower == QLatin1String("press") || lower == QLatin1String("click") || lower == QLatin1String("activate");
}

class AtspiElement final : public AccessibleElement {
 public:
  // Takes over one reference of acc; thread side.
  explicit AtspiElement(AtspiAccessible* acc) : acc_(acc) {}
  ~AtspiElement() override {
    // Dropped on the accessibility thread, as libatspi is used from no other.
    AtspiAccessible* a = acc_;
    atspi::Loop::shared().later([a] { g_object_unref(a); });
  }

  AccessibleRole role() override {
    QUILLORA_ON_MAIN();
    return onLoop<AccessibleRole>([a = acc_] { return roleOf(a); }, AccessibleRole::other);
  }
  bool isSecureTextField() override {
    QUILLORA_ON_MAIN();
    return onLoop<bool>([a = acc_] { return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PASSWORD_TEXT; },
                        false);
  }
  QString identifier() override {
    QUILLORA_ON_MAIN();
    return onLoop<QString>([a = acc_] { return takeText(atspi_accessible_get_accessible_id(a, nullptr)); }, {});
  }
  QString title() override {
    QUILLORA_ON_MAIN();
    return onLoop<QString>([a = acc_] { return takeText(atspi_accessible_get_name(a, nullptr)); }, {});
  }
  QString description() override {
    QUILLORA_ON_MAIN();
    return onLoop<QString>([a = acc_] { return takeText(atspi_accessible_get_description(a, nullptr)); }, {});
  }
  std::vector<AccessibleRef> children() override {
    QUILLORA_ON_MAIN();
    return onLoop<std::vector<AccessibleRef>>([a = acc_] { return childrenOf(a); }, {});
  }
  std::vector<AccessibleRef> windows() override {
    QUILLORA_ON_MAIN();
    // An application's children are its top-level windows.
    return onLoop<std::vector<AccessibleRef>>(
        [a = acc_] {
          if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_APPLICATION) return std::vector<AccessibleRef>{};
          return childrenOf(a);
        },
        {});
  }
  AccessibleRef parent() override {
    QUILLORA_ON_MAIN();
    return onLoop<AccessibleRef>(
        [a = acc_]() -> AccessibleRef {
          AtspiAccessible* p = atspi_accessible_get_parent(a, nullptr);
          if (!p) return nullptr;
          return std::make_shared<AtspiElement>(p);
        },
        nullptr);
  }
  QStringList actions() override {
    QUILLORA_ON_MAIN();
    return onLoop<QStringList>(
        [a = acc_] {
          QStringList names;
          const atspi::Owned<AtspiAction> act(atspi_accessible_get_action_iface(a));
          if (!act) return names;
          const gint n = atspi_action_get_n_actions(act.get(), nullptr);
          for (gint i = 0; i < n; ++i) {
            const QString name = takeText(atspi_action_get_action_name(act.get(), i, nullptr)).toLower();
            names << (isPressName(name) ? QString::fromLatin1(kPress) : name);
          }
          return names;
        },
        {});
  }
  bool press() override {
    QUILLORA_ON_MAIN();
    return onLoop<bool>(
        [a = acc_] {
          const atspi::Owned<AtspiAction> act(atspi_accessible_get_action_iface(a));
          if (!act) return false;
          bool done = false;
          const gint n = atspi_action_get_n_actions(act.get(), nullptr);
          for (gint i = 0; i < n && !done; ++i) {
            if (isPressName(takeText(atspi_action_get_action_name(act.get(), i, nullptr)).toLower()))
              done = atspi_action_do_action(act.get(), i, nullptr);
          }
          return done;
        },
        false);
  }
  bool setFocused() override {
    QUILLORA_ON_MAIN();
    return onLoop<bool>(
        [a = acc_] {
          const atspi::Owned<AtspiComponent> c(atspi_accessible_get_component_iface(a));
          return c && atspi_component_grab_focus(c.get(), nullptr);
        },
        false);
  }

  static std::vector<AccessibleRef> childrenOf(AtspiAccessible* a) {
    std::vector<AccessibleRef> out;
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i)
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr))
        out.push_back(std::make_shared<AtspiElement>(c));
    return out;
  }

 private:
  static AccessibleRole roleOf(AtspiAccessible* a) {
    switch (atspi_accessible_get_role(a, nullptr)) {
      case ATSPI_ROLE_MENU:
      case ATSPI_ROLE_MENU_ITEM: {
        // Only the entries of a menu bar itself are its items; entries of an open menu are buttons.
        const atspi::Owned<AtspiAccessible> p(atspi_accessible_get_parent(a, nullptr));
        const bool inBar = p && atspi_accessible_get_role(p.get(), nullptr) == ATSPI_ROLE_MENU_BAR;
        return inBar ? AccessibleRole::menuBarItem : AccessibleRole::button;
      }
      case ATSPI_ROLE_CHECK_BOX:
      case ATSPI_ROLE_TOGGLE_BUTTON:
      case ATSPI_ROLE_CHECK_MENU_ITEM: return AccessibleRole::checkBox;
      case ATSPI_ROLE_PUSH_BUTTON:
      case ATSPI_ROLE_RADIO_BUTTON: return AccessibleRole::button;
      case ATSPI_ROLE_TABLE_CELL: return AccessibleRole::cell;
      case ATSPI_ROLE_TABLE_ROW:
      case ATSPI_ROLE_LIST_ITEM:
      case ATSPI_ROLE_TREE_ITEM: return AccessibleRole::row;
      case ATSPI_ROLE_TEXT:
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_PASSWORD_TEXT: return AccessibleRole::textField;
      default: return AccessibleRole::other;
    }
  }

  AtspiAccessible* acc_;
};

class AtspiTree final : public AccessibilityTree {
 public:
  std::vector<AccessibleRef> applications(const QString& appId) override {
    QUILLORA_ON_MAIN();
    if (appId.isEmpty()) return {};
    return onLoop<std::vector<AccessibleRef>>(
        [appId] {
          std::vector<AccessibleRef> out;
          const atspi::Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
          if (!desktop) return out;
          const gint n = atspi_accessible_get_child_count(desktop.get(), nullptr);
          for (gint i = 0; i < n; ++i) {
            atspi::Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (app && takeText(atspi_accessible_get_name(app.get(), nullptr)) == appId)
              out.push_back(std::make_shared<AtspiElement>(app.release()));
          }
          return out;
        },
        {});
  }
};

}  // namespace

std::unique_ptr<AccessibilityTree> makeAtspiTree() { return std::make_unique<AtspiTree>(); }

}  // namespace platform
