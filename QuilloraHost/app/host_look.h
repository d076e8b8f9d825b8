#pragma once
// The shared look as QML sees it (import Quillora.Look): the palette and the trust line as the HostDeck
// singleton, the window background and the drawn symbols as types, and the QML pieces made of them
// (HostBrandMark, HostPrimaryButton, HostSecondaryButton, LANCard, LANFootnote under qrc:/app/qml/).
#include <QColor>
#include <QObject>
#include <QString>

#include "app/host_deck.h"

// The colours and the trust line as the QML singleton HostDeck (import Quillora.Look).
class HostDeckColors : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor accentFill READ accentFill CONSTANT)
  Q_PROPERTY(QColor deck READ deck CONSTANT)
  Q_PROPERTY(QColor well READ well CONSTANT)
  Q_PROPERTY(QColor surface READ surface CONSTANT)
  Q_PROPERTY(QColor capTop READ capTop CONSTANT)
  Q_PROPERTY(QColor legend READ legend CONSTANT)
  Q_PROPERTY(QColor sublegend READ sublegend CONSTANT)
  Q_PROPERTY(QColor hairline READ hairline CONSTANT)
  Q_PROPERTY(QColor statusGreen READ statusGreen CONSTANT)
  Q_PROPERTY(QColor statusAmber READ statusAmber CONSTANT)
  Q_PROPERTY(QString lanFootnote READ lanFootnote CONSTANT)

 public:
  using QObject::QObject;
  QColor accent() const { return QColor(HostDeck::accent); }
  QColor accentFill() const { return QColor(HostDeck::accentFill); }
  QColor deck() const { return QColor(HostDeck::deck); }
  QColor well() const { return QColor(HostDeck::well); }
  QColor surface() const { return QColor(HostDeck::surface); }
  QColor capTop() const { return QColor(HostDeck::capTop); }
  QColor legend() const { return QColor(HostDeck::legend); }
  QColor sublegend() const { return QColor(HostDeck::sublegend); }
  QColor hairline() const { return QColor(HostDeck::hairline); }
  QColor statusGreen() const { return QColor(HostDeck::statusGreen); }
  QColor statusAmber() const { return QColor(HostDeck::statusAmber); }
  QString lanFootnote() const { return HostTrust::lanFootnote; }
};

namespace HostLook {
// Registers the HostDeck singleton with QML once per process. Main thread, needs a QGuiApplication.
void registerWithQml();
}  // namespace HostLook
