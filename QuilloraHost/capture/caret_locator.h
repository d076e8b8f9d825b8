#pragma once
// Where the text caret of the focused element is, tried from the most to the least exact source:
// "char-at", "char-before", "range-collapsed", "text-marker". Runs on the capture queue; the accessibility
// calls themselves run on the caret source's thread, and a focused application that does not answer in
// time is answered for from the last caret that was found. While it keeps not answering the capture queue
// no longer waits for it: each call starts a query (unless one is still running) and returns at once, and
// the first query that gets an answer ends the stall.
#include <QPointF>
#include <QRectF>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class CaretSource;
}

namespace capture {

class CaretLocator {
 public:
  // How long the capture queue waits for one query (the accessibility messaging time-out).
  static constexpr std::chrono::milliseconds kQueryLimit{250};

  // source: the desktop's; it outlives the locator.
  explicit CaretLocator(platform::CaretSource& source);

  // The caret relative to displayFrame's origin (global points), or none. mainDisplayHeight turns
  // text-marker bounds, which count y upwards, into top-left coordinates.
  std::optional<QPointF> caretLocal(const QRectF& displayFrame, double mainDisplayHeight);
  const QString& lastCaretSource() const { return lastCaretSource_; }

 private:
  struct Answer {
    QString source;
    std::optional<QPointF> global;
    bool unanswered = false;  // the application did not answer: the rest says nothing
  };
  // The answer of the latest query that ran to its end, also of one that ended after its caller stopped
  // waiting. Written on the caret source's thread.
  struct Slot {
    std::mutex mu;
    std::optional<Answer> answer;
  };

  void noteCaretSource(const QString& source);

  platform::CaretSource& source_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  QString lastCaretSource_;
  std::optional<QPointF> lastKnownGlobal_;
  bool stalled_ = false;
};

}  // namespace capture
