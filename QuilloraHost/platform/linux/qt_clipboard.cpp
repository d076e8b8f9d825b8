/*
 * Implements the Clipboard interface on Qt's own clipboard. Each call looks the clipboard up again
 * through board() and keeps no state in between. Reads give nullopt when there is no clipboard or
 * no matching content, and writes without a clipboard do nothing.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/clipboard.h"
#include "platform/linux/linux_backends.h"

namespace platform {

namespace {

class QtClipboard final : public Clipboard {
 public:
  std::optional<QString> text() override {
    auto* cb = board();
    if (!cb) return std::nullopt;
    const QMimeData* md = cb->mimeData(QClipboard::Clipboard);
    if (!md || !md->hasText()) return std::nullopt;
    return md->text();
  }

  void setText(const QString& t) override {
    if (auto* cb = board()) cb->setText(t, QClipboard::Clipboard);
  }

  void setFiles(const QList<QUrl>& files) override {
    auto* cb = board();
    if (!cb) return;
    auto* md = new QMimeData();
    md->setUrls(files);  // text/uri-list
    QByteArray gnome = "copy";
    // Two files give copy, newline, first URL, newline, second URL, with no newline at the end.
    for (const auto& u : files) gnome += '\n' + u.toEncoded();
    md->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    cb->setMimeData(md, QClipboard::Clipboard);  // takes ownership
  }

  std::optional<QUrl> firstFileUrl() override {
    auto* cb = board();
    if (!cb) return std::nullopt;
    const QMimeData* md = cb->mimeData(QClipboard::Clipboard);
    if (!md || !md->hasUrls()) return std::nullopt;
    for (const auto& u : md->urls())
      if (u.isLocalFile()) return u;
    return std::nullopt;
  }

 private:
  static QClipboard* board() {
    // QGuiApplication::clipboard() needs a GUI application; under a plain QCoreApplication, or
    // before one exists, the cast gives null.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
  }
};

}  // namespace

std::unique_ptr<Clipboard> makeQtClipboard() { return std::make_unique<QtClipboard>(); }

}  // namespace platform
