#pragma once
// What a callback captures instead of a raw `this`, so a callback that outlives its owner finds it gone.
// The owner holds a WeakAnchor (constructed with `this`) and hands out handles; get() is null once the
// anchor was reset or destroyed. Anchor and get() belong to the owner's queue: a callback running on
// another thread hops to that queue before it calls get().
#include <memory>

namespace base {

template <class T>
class WeakHandle {
 public:
  WeakHandle() = default;
  WeakHandle(std::weak_ptr<const void> alive, T* object) : alive_(std::move(alive)), object_(object) {}
  T* get() const { return alive_.expired() ? nullptr : object_; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::weak_ptr<const void> alive_;
  T* object_ = nullptr;
};

template <class T>
class WeakAnchor {
 public:
  explicit WeakAnchor(T* owner) : owner_(owner) {}
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;

  WeakHandle<T> handle() const { return WeakHandle<T>(alive_, owner_); }
  // Every handle goes empty now (an owner that starts tearing down before its members are destroyed).
  void reset() { alive_.reset(); }

 private:
  T* owner_;
  std::shared_ptr<const void> alive_ = std::make_shared<char>(0);
};

}  // namespace base
