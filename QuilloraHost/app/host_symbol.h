#pragma once
// The few system symbols the dark windows use ("wifi", "lock.fill", "checkmark.seal.fill", ...), drawn here
// in one colour: a Linux desktop's icon theme may lack them or draw them in its own style (QML: HostSymbol).
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

class QPainter;

class HostSymbol : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
 public:
  explicit HostSymbol(QQuickItem* parent = nullptr);
  // Registers the type with QML (import Quillora.Look), once per process.
  static void registerWithQml();
  // Whether `name` is one of the symbols drawn here.
  static bool knows(const QString& name);
  // Draws `name` into the square `side` x `side` at the painter's origin; an unknown name draws nothing.
  static void draw(QPainter& painter, const QString& name, const QColor& color, qreal side);

  QString name() const { return name_; }
  void setName(const QString& n);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QString name_;
  QColor color_ = Qt::white;
};
