#pragma once
// The items the shared look paints itself: the windows' background and the small Wi-Fi sign.
#include <QColor>
#include <QQuickPaintedItem>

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
