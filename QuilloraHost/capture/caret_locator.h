#pragma once
// Where the text caret of the focused element is, tried from the most to the least exact source:
// "char-at", "char-before", "range-collapsed", "text-marker". Runs on the capture queue; the accessibility
// calls themselves run on the caret source's thread, and a focused application that does not answer in
// time is answered for from the last caret that was found.
#include <QPointF>
#include <QRectF>
#include <QString>
#include <chrono>
#include <optional>

namespace platform {
class CaretSource;
}

namespace capture {

class CaretLocator {
 public:
  // How long the capture queue waits for one query (the accessibility messaging time-out).
  static constexpr std::chrono::milliseconds kQueryLimit{250};

  // source: null for platform::caretSource().
  explicit CaretLocator(platform::CaretSource* source = nullptr);

  // The caret relative to displayFrame's origin (global points), or none. mainDisplayHeight turns
  // text-marker bounds, which count y upwards, into top-left coordinates.
  std::optional<QPointF> caretLocal(const QRectF& displayFrame, double mainDisplayHeight);
  const QString& lastCaretSource() const { return lastCaretSource_; }

 private:
  void noteCaretSource(const QString& source);

  platform::CaretSource* source_;
  QString lastCaretSource_;
  std::optional<QPointF> lastKnownGlobal_;
  bool stalled_ = false;
};

}  // namespace capture
