#pragma once
// "Quillora — Activity": the live tail of the host log, newest line kept in view. Each new line is added as
// a row of its own (the oldest row goes once the tail is full), so a selection in the other rows stays.
// Above the rows, the log file's path, followed when the log moves.
#include <QAbstractListModel>
#include <QStringList>

class HostLogLive;
class QQuickWindow;

// The tail as rows, following the log line by line.
class ActivityLines : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit ActivityLines(HostLogLive& live, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  // A row was added at the end.
  void appended();

 private:
  void add(const QString& line);
  QStringList lines_;
};

namespace ActivityWindow {
// Opens the one Activity window (made on first use) with the task-bar steps, or brings it forward.
void show();
QQuickWindow* window();
}  // namespace ActivityWindow
