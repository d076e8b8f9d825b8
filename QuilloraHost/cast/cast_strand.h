#pragma once
// The serial strand a browser receiver server runs on: one thread with a Qt event loop, so that the server's
// sockets, their signals and its timers all belong to it and its state needs no lock. Tests use the main
// queue instead, so the manual clock drives the server's timers while the test pumps socket events.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class CastStrand {
 public:
  using Task = std::function<void()>;
  virtual ~CastStrand() = default;

  // The object whose thread runs the strand's tasks; sockets made there have it as their thread.
  virtual QObject* context() = 0;
  // Any thread.
  virtual void post(Task task) = 0;
  // On the strand only. Not cancellable: the task checks what it finds.
  virtual void postAfter(double seconds, Task task) = 0;
  // Runs task on the strand and waits for it; never from the strand itself.
  virtual void sync(const Task& task) = 0;
  // Monotonic seconds.
  virtual double now() const = 0;

  // A thread of its own, named `label`.
  static std::unique_ptr<CastStrand> thread(const QString& label);
  // The main queue (base::mainQueue()): posts and timers go through it, sockets live on the main thread.
  static std::unique_ptr<CastStrand> mainQueue();
};
