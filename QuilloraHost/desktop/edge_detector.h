#pragma once
// The screen-edge watcher: while armed it polls the pointer every 16 ms on its own queue and reports the
// first contact with an armed side of the main display, and the leaving of the edges after a contact.
// park and enter put the pointer on an edge when the phone hands it back.
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/event_sink.h"

class EdgeDetector {
 public:
  // Called on the watcher's queue: the side touched and the position along it (0 at the top or left,
  // 1 at the bottom or right).
  using EdgeCallback = std::function<void(const QString& side, double position)>;
  using CancelCallback = std::function<void()>;

  static constexpr auto kPollInterval = std::chrono::milliseconds(16);
  static constexpr double kParkInset = 4;

  // Warps through `sink` (the live one when null), which must outlive the watcher.
  EdgeDetector(EdgeCallback onEdge, CancelCallback onCancel, platform::EventSink* sink = nullptr);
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

  // Tests: one poll on the queue, now, waiting for it; and whether the poll is running.
  void tickNowForTesting();
  bool isArmedForTesting();

 private:
  void post(std::function<void()> task);
  void runSync(const std::function<void()>& task);
  void run();
  void tick();
  void stopLocked();

  const EdgeCallback onEdge_;
  const CancelCallback onCancel_;
  platform::EventSink& sink_;

  // The queue: tasks and the poll's schedule, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool polling_ = false;
  std::chrono::steady_clock::time_point nextPoll_{};
  std::thread thread_;

  // Touched only on the queue.
  std::set<QString> sides_;
  QString last_;
};
