/*
 * Runs an AlertText as a modal Qt message box that lives for one call of ask, and turns the button
 * pressed into its index in the caller's list.
 */
#include "app/host_alert.h"

#include <QMessageBox>
#include <QPushButton>

int ModalAlerts::ask(const AlertText& alert) {
  QMessageBox box(alert.style == AlertText::Style::warning ? QMessageBox::Warning : QMessageBox::Information,
                  QStringLiteral("Quillora Host"), alert.message);
  box.setInformativeText(alert.informative);
  box.setWindowModality(Qt::ApplicationModal);
  // Guarantees at least one button, which made.first() below relies on.
  const QStringList buttons = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
  QList<QPushButton*> made;
  for (const QString& label : buttons)
    made << box.addButton(label, made.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
  box.setDefaultButton(made.first());
  // Must precede exec, which blocks until the box closes. The setter refers to the local box, so
  // the empty function after exec tells the follower to drop it before the box is destroyed.
  if (alert.follow) alert.follow([&box](const QString& text) { box.setInformativeText(text); });
  box.exec();
  if (alert.follow) alert.follow({});
  // With no button clicked the cast yields null, which is not in the list, so the result is -1.
  return int(made.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}
