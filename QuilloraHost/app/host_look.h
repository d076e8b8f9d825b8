#pragma once
// The dark look the host's own windows share, whatever the desktop's theme: the named colours, the trust
// line, the tray image, and the QML pieces drawn from them (HostBrandMark,
// HostPrimaryButton, HostSecondaryButton, LANCard, LANFootnote under qrc:/app/qml/).
#include <QColor>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QQuickPaintedItem>
#include <QString>

namespace HostDeck {
inline constexpr QRgb accent = qRgb(61, 91, 255);       // brand tile, background glow, accent symbols
inline constexpr QRgb accentFill = qRgb(48, 73, 224);   // primary button fill
inline constexpr QRgb deck = qRgb(11, 14, 26);          // window background
inline constexpr QRgb well = qRgb(15, 19, 34);          // inset boxes, cards, a pressed secondary button
inline constexpr QRgb surface = qRgb(22, 26, 42);       // secondary button at rest
inline constexpr QRgb capTop = qRgb(29, 34, 54);        // key caps of the settings illustration
inline constexpr QRgb legend = qRgb(238, 241, 251);     // primary text
inline constexpr QRgb sublegend = qRgb(154, 163, 194);  // secondary text
inline constexpr QRgb hairline = qRgb(35, 42, 66);      // 1-point outlines and separators
inline constexpr QRgb statusGreen = qRgb(52, 199, 89);  // good state, the trust card and footnote
inline constexpr QRgb statusAmber = qRgb(232, 145, 14); // warning or pending state
}  // namespace HostDeck

namespace HostTrust {
// U+00B7 between the two halves.
inline const QString lanFootnote = QStringLiteral("Wi-Fi: required \u00B7 Internet: never");
}  // namespace HostTrust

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

// The windows' background: the deck colour with two faint accent glows, top right and bottom left
// (QML: HostFlowBackground). Painted in one pass with the frame, so no frame shows the bare deck.
class HostFlowBackground : public QQuickPaintedItem {
  Q_OBJECT
 public:
  explicit HostFlowBackground(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

// A small Wi-Fi sign (a dot under two arcs) in one colour, in place of a system symbol (QML: WifiSymbol).
class WifiSymbol : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
 public:
  explicit WifiSymbol(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {}
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* painter) override;
 signals:
  void colorChanged();

 private:
  QColor color_ = Qt::white;
};

namespace HostLook {
// Registers the HostDeck singleton with QML once per process. Main thread, needs a QGuiApplication.
void registerWithQml();
}  // namespace HostLook

// The tray image: a keyboard with the product's initial at its bottom right. Linux trays do not tint a
// template image for their panel, so the image comes in a light and a dark variant and the caller picks.
namespace TrayIcon {
enum class Ink { light, dark };
// A 20 x 16 point image at the given device-pixel ratio, drawn in `ink` on a transparent ground. Without
// the theme's keyboard icon only the initial is drawn.
QImage make(Ink ink, qreal devicePixelRatio = 1.0);
// Light ink on a dark panel, dark ink on a light one; the panel is taken to be the palette's window colour.
Ink inkFor(const QPalette& palette);
}  // namespace TrayIcon
