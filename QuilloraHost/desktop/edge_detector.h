#pragma once
// The screen-edge watcher: while armed it polls the pointer every 16 ms on its own queue and reports the
// first contact with an armed side of the main display, and the leaving of the edges after a contact.
// park and enter put the pointer on an edge when the phone hands it back. The pointer is read through a
// platform pointer watch held while armed (on Wayland it keeps a screen stream's cursor reports coming).
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <set>

#include "base/serial_queue.h"
#include "platform/displays.h"
#include "platform/event_sink.h"

namespace platform {
class Desktop;
}

class EdgeDetector {
 public:
  // Called on the watcher's queue: the side touched and the position along it (0 at the top or left,
  // 1 at the bottom or right).
  using EdgeCallback = std::function<void(const QString& side, double position)>;
  using CancelCallback = std::function<void()>;

  static constexpr auto kPollInterval = std::chrono::milliseconds(16);
  static constexpr double kParkInset = 4;

  // Watches the pointer and warps it on the desktop, which must outlive the watcher. Tests may run the
  // watcher's queue on the main queue, so the manual clock drives its polls.
  EdgeDetector(EdgeCallback onEdge, CancelCallback onCancel, platform::Desktop& desktop,
               base::SerialQueue::Runs runs = base::SerialQueue::Runs::onOwnThread);
  ~EdgeDetector();
  EdgeDetector(const EdgeDetector&) = delete;
  EdgeDetector& operator=(const EdgeDetector&) = delete;

  // Both return at once; the work runs on the watcher's queue. An empty list disarms.
  void arm(const QStringList& sides);
  void disarm();
  // Main queue. park: the pointer just inside the edge, then disarm. enter: the pointer on the edge.
  void park(const QString& to, double y);
  void enter(const QString& from, double y);

  // The point on the named side of r at position t; the centre for a name other than the four sides.
  static QPointF edgePoint(const QString& side, double t, const QRectF& r);

  // Tests: whether the poll is running, once what was asked before has run.
  bool isArmedForTesting();

 private:
  void armOnEdgeQueue(const QStringList& sides);
  void pollOnEdgeQueue();
  void disarmOnEdgeQueue();

  const EdgeCallback onEdge_;
  const CancelCallback onCancel_;
  platform::Desktop& desktop_;
  platform::EventSink& sink_;

  // On the edge queue.
  std::set<QString> sides_;
  QString last_;
  base::Timer poll_;
  std::unique_ptr<platform::PointerWatch> pointer_;  // while armed

  base::SerialQueue queue_;  // last: joined before the state its tasks use goes
};
