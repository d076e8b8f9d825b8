#pragma once
// The desktop clipboard: text, and files as URLs. Main thread only (it needs the GUI application).
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // nullopt when the clipboard holds no text.
  virtual std::optional<QString> text() = 0;
  virtual void setText(const QString& text) = 0;
  // Offers the files as text/uri-list and x-special/gnome-copied-files, so file managers paste them.
  virtual void setFiles(const QList<QUrl>& files) = 0;
  // The first file:// entry of the clipboard's URL list, if any.
  virtual std::optional<QUrl> firstFileUrl() = 0;
};

}  // namespace platform
