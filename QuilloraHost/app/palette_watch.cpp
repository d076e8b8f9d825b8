#include "app/palette_watch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace PaletteWatch {
namespace {

// The application object hears of a palette change as an event of its own; a filter on it is the
// documented way to follow one.
class Filter : public QObject {
 public:
  Filter(QObject* context, std::function<void()> changed) : QObject(context), changed_(std::move(changed)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

void onChange(QObject* context, std::function<void()> changed) { new Filter(context, std::move(changed)); }

}  // namespace PaletteWatch
