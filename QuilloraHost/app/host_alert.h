#pragma once
// Questions put to the user outside the windows: application-modal alerts whose first button is the
// proposed action. Behind a small interface so the actions that ask can be run by tests with set answers.
#include <QString>
#include <QStringList>
#include <functional>

struct AlertText {
  enum class Style { informational, warning };
  Style style = Style::informational;
  QString message;
  QString informative;
  QStringList buttons;  // first = the proposed action; empty = one "OK"
  // For an informative text that is completed while the alert is open: called with a setter when the
  // alert opens and with an empty function when it closes.
  std::function<void(std::function<void(const QString&)>)> follow;
};

class HostAlerts {
 public:
  virtual ~HostAlerts() = default;
  // Index of the button pressed; -1 when the alert was dismissed without one.
  virtual int ask(const AlertText& alert) = 0;
};

// Qt message boxes, run modally on the main thread.
class ModalAlerts final : public HostAlerts {
 public:
  int ask(const AlertText& alert) override;
};
