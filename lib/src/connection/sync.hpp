// Hand-over primitives between the library's tasks.
//
// A `WakeGroup` is one mutex and condition variable shared by several event
// sources (one-slot queues, one-time signals). A thread that must react to
// whichever of them comes first locks the group once, checks every source,
// and waits on the one condition variable: no polling, no lost wake-ups,
// and never two locks held together.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::ipc {

struct WakeGroup {
  std::mutex mu;
  std::condition_variable cv;
};

// Holds at most one value; a put into a full slot is refused at once.
template <class T>
class OneSlotQueue {
 public:
  explicit OneSlotQueue(WakeGroup& group) : group_(group) {}

  // Stores `value` when the slot is free; never waits.
  bool TryPut(T value) {
    {
      std::lock_guard lock(group_.mu);
      if (slot_) return false;
      slot_ = std::move(value);
    }
    group_.cv.notify_all();
    return true;
  }

  // Takes the value, if any. The caller holds the group's lock.
  std::optional<T> TryTakeLocked(const std::unique_lock<std::mutex>& /*heldGroupLock*/) {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(group_.mu);
    return TryTakeLocked(lock);
  }

 private:
  WakeGroup& group_;
  std::optional<T> slot_;  // guarded by group_.mu
};

// Fires once and stays fired; wakes every waiter of its group.
class OneTimeSignal {
 public:
  explicit OneTimeSignal(WakeGroup& group) : group_(group) {}

  void Fire() {
    {
      std::lock_guard lock(group_.mu);
      fired_ = true;
    }
    group_.cv.notify_all();
  }

  // The caller holds the group's lock.
  bool FiredLocked(const std::unique_lock<std::mutex>& /*heldGroupLock*/) const { return fired_; }

  bool Fired() const {
    std::lock_guard lock(group_.mu);
    return fired_;
  }

 private:
  WakeGroup& group_;
  bool fired_ = false;  // guarded by group_.mu
};

}  // namespace velmor::ipc
