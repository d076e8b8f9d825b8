#pragma once
// The dark look the host's own windows share, whatever the desktop's theme: the named colours, and the QML
// pieces drawn from them (HostFlowBackground, HostBrandMark, HostPrimaryButton under qrc:/app/qml/).
#include <QColor>
#include <QObject>

namespace HostDeck {
inline constexpr QRgb accent = qRgb(61, 91, 255);       // brand tile, background glow, accent symbols
inline constexpr QRgb accentFill = qRgb(48, 73, 224);   // primary button fill
inline constexpr QRgb deck = qRgb(11, 14, 26);          // window background
inline constexpr QRgb well = qRgb(15, 19, 34);          // inset boxes and cards
inline constexpr QRgb legend = qRgb(238, 241, 251);     // primary text
inline constexpr QRgb sublegend = qRgb(154, 163, 194);  // secondary text
inline constexpr QRgb statusGreen = qRgb(52, 199, 89);  // good state
inline constexpr QRgb statusAmber = qRgb(232, 145, 14); // warning or pending state
}  // namespace HostDeck

// The colours as the QML singleton HostDeck (import Quillora.Look).
class HostDeckColors : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor accentFill READ accentFill CONSTANT)
  Q_PROPERTY(QColor deck READ deck CONSTANT)
  Q_PROPERTY(QColor well READ well CONSTANT)
  Q_PROPERTY(QColor legend READ legend CONSTANT)
  Q_PROPERTY(QColor sublegend READ sublegend CONSTANT)
  Q_PROPERTY(QColor statusGreen READ statusGreen CONSTANT)
  Q_PROPERTY(QColor statusAmber READ statusAmber CONSTANT)

 public:
  using QObject::QObject;
  QColor accent() const { return QColor(HostDeck::accent); }
  QColor accentFill() const { return QColor(HostDeck::accentFill); }
  QColor deck() const { return QColor(HostDeck::deck); }
  QColor well() const { return QColor(HostDeck::well); }
  QColor legend() const { return QColor(HostDeck::legend); }
  QColor sublegend() const { return QColor(HostDeck::sublegend); }
  QColor statusGreen() const { return QColor(HostDeck::statusGreen); }
  QColor statusAmber() const { return QColor(HostDeck::statusAmber); }
};

namespace HostLook {
// Registers the HostDeck singleton with QML once per process. Main thread, needs a QGuiApplication.
void registerWithQml();
}  // namespace HostLook
