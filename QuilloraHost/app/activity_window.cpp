/*
 * Shows the tail of the host log as rows in a single window. The model starts from a copy of the
 * lines the log holds, then grows through the log's lineAppended signal and trims itself to
 * HostLogLive::kMaxLines. Model and window are created together, and the window then owns the
 * model.
 */
#include "app/activity_window.h"

#include <QQuickWindow>

#include "app/about_window.h"
#include "app/host_build.h"
#include "app/host_windows.h"
#include "protocol/host_log.h"

ActivityLines::ActivityLines(HostLogLive& live, QObject* parent) : QAbstractListModel(parent), lines_(live.lines()) {
  connect(&live, &HostLogLive::lineAppended, this, &ActivityLines::add);
}

// The list is flat: a valid parent is itself a row, and rows have no children.
int ActivityLines::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(lines_.size()); }

QVariant ActivityLines::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= lines_.size() || role != Qt::DisplayRole) return {};
  return lines_.at(index.row());
}

// QML delegates reach the text by this role name, so a rename here has to be made there too.
QHash<int, QByteArray> ActivityLines::roleNames() const { return {{Qt::DisplayRole, "line"}}; }

void ActivityLines::add(const QString& line) {
  // The new row's index is the old size. Views need the announcement before the list changes.
  beginInsertRows({}, int(lines_.size()), int(lines_.size()));
  lines_.append(line);
  endInsertRows();
  if (lines_.size() > HostLogLive::kMaxLines) {
    // The last index is inclusive: at one line over the limit it works out as 0, so just row 0
    // goes.
    beginRemoveRows({}, 0, int(lines_.size()) - HostLogLive::kMaxLines - 1);
    lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - HostLogLive::kMaxLines));
    endRemoveRows();
  }
  // Sent after the trim, so a listener sees the final row count.
  emit appended();
}

namespace ActivityWindow {
namespace {
QPointer<QQuickWindow>& theWindow() {
  static QPointer<QQuickWindow> w;
  return w;
}
}  // namespace

void show() {
  HostWindows::bringForwardSingle(theWindow(), [] {
    auto* lines = new ActivityLines(HostLog::live());
    QQuickWindow* w =
        HostWindows::create(QStringLiteral("ActivityWindow.qml"),
                            {{QStringLiteral("lines"), QVariant::fromValue<QObject*>(lines)},
                             {QStringLiteral("log"), QVariant::fromValue<QObject*>(&HostLog::live())},
                             {QStringLiteral("maker"), HostBuild::makerName},
                             {QStringLiteral("wordmark"), AboutInfo::wordmarkResource(HostBuild::wordmark, false)}},
                            QStringLiteral("activity"));
    if (w) {
      // Parenting frees the model with its window; the other branch covers a window that could not
      // be made.
      lines->setParent(w);
    } else {
      delete lines;
    }
    return w;
  });
}

QQuickWindow* window() { return theWindow(); }
}  // namespace ActivityWindow
