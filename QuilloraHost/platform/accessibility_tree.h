#pragma once
// Other applications' user interfaces as the accessibility service shows them (AT-SPI on Linux): their
// windows and controls, read and pressed as a user would. Calls go to other processes and may be slow; each
// is bounded by the backend, and an element or application that does not answer reads as empty.
// Main queue only; an element is a handle that stays valid (if perhaps defunct) while it is held.
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace platform {

enum class AccessibleRole { other, menuBarItem, checkBox, button, cell, row, textField };

class AccessibleElement;
using AccessibleRef = std::shared_ptr<AccessibleElement>;

class AccessibleElement {
 public:
  // The action name the press action is reported under, whatever the toolkit calls it.
  static constexpr const char* kPress = "press";

  virtual ~AccessibleElement() = default;
  virtual AccessibleRole role() = 0;
  // A text field whose content is hidden (a password or PIN entry).
  virtual bool isSecureTextField() = 0;
  // Texts that cannot be read are empty.
  virtual QString identifier() = 0;
  virtual QString title() = 0;
  virtual QString description() = 0;
  virtual std::vector<AccessibleRef> children() = 0;
  // The top-level windows of an application element; empty for other elements.
  virtual std::vector<AccessibleRef> windows() = 0;
  // Null when there is none or it cannot be read.
  virtual AccessibleRef parent() = 0;
  virtual QStringList actions() = 0;
  // Performs the press action; false when the element has none or the call failed.
  virtual bool press() = 0;
  // Gives the element the keyboard focus.
  virtual bool setFocused() = 0;
};

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;
  // The running applications with this identifier (on Linux the application's accessible name), in the
  // order the service lists them.
  virtual std::vector<AccessibleRef> applications(const QString& appId) = 0;
};

}  // namespace platform
