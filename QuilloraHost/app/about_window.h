#pragma once
// "About Quillora Host": maker, version, release date, architecture and the two links. Unlike the dark
// windows it follows the desktop's light or dark palette, switching when the palette changes.
#include <QObject>
#include <QString>

class QQuickWindow;

class AboutInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString released READ released CONSTANT)
  Q_PROPERTY(QString architecture READ architecture CONSTANT)
  Q_PROPERTY(QString maker READ maker CONSTANT)
  Q_PROPERTY(QString productUrl READ productUrl CONSTANT)
  Q_PROPERTY(QString mailUrl READ mailUrl CONSTANT)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
  // The wordmark for the current appearance, or empty when that variant is not in the resources.
  Q_PROPERTY(QString wordmark READ wordmark NOTIFY appearanceChanged)

 public:
  explicit AboutInfo(QObject* parent = nullptr);
  // "Version " and the given version, "1.0.0" when it is empty.
  static QString versionLine(const QString& version);
  // The resource of the wordmark variant, or empty when it is missing (a dark desktop never falls back
  // to the light image).
  static QString wordmarkResource(const QString& base, bool dark);

  QString version() const;
  QString released() const;
  QString architecture() const;
  QString maker() const;
  QString productUrl() const;
  QString mailUrl() const;
  QString supportEmail() const;
  bool dark() const { return dark_; }
  QString wordmark() const;
  // For tests and the palette watch.
  void setDark(bool dark);

  Q_INVOKABLE void open(const QString& url);

 signals:
  void appearanceChanged();

 private:
  bool dark_ = false;
};

namespace AboutWindow {
// Opens the one About window (made on first use) with the task-bar steps, or brings it forward.
void show();
QQuickWindow* window();
// A new, unshown About window (the snapshots draw one); null when it could not be made.
QQuickWindow* make();
}  // namespace AboutWindow
