// Hand-over primitives between the library's tasks.
//
// A `WakeGroup` is one mutex and condition variable shared by several event
// sources (one-slot queues, one-time signals). A thread that must react to
// whichever of them comes first locks the group once, checks every source,
// and waits on the one condition variable: no polling, no lost wake-ups,
// and never two locks held together.
//
// The sources' *Locked functions take the group whose lock the caller holds:
// the analysis checks that lock at the call, where the caller names the
// group; that it is this source's group (the analysis sees two names for
// one mutex) is checked by an assertion.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/mutex.hpp"

namespace velmor::ipc {

struct WakeGroup {
  Mutex mu;
  CondVar cv;
};

// Holds at most one value; a put into a full slot is refused at once.
template <class T>
class OneSlotQueue {
 public:
  explicit OneSlotQueue(WakeGroup& group) : group_(group) {}

  // Stores `value` when the slot is free; never waits.
  bool tryPut(T value) {
    {
      MutexLock lock(group_.mu);
      if (slot_) return false;
      slot_ = std::move(value);
    }
    group_.cv.notifyAll();
    return true;
  }

  // Takes the value, if any. The caller holds `held`'s lock: this queue's
  // group.
  std::optional<T> tryTakeLocked([[maybe_unused]] WakeGroup& held) REQUIRES(held.mu) {
    assert(&held == &group_);
    group_.mu.assertHeld();
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  std::optional<T> tryTake() {
    MutexLock lock(group_.mu);
    return tryTakeLocked(group_);
  }

 private:
  WakeGroup& group_;
  std::optional<T> slot_ GUARDED_BY(group_.mu);
};

// Fires once and stays fired; wakes every waiter of its group.
class OneTimeSignal {
 public:
  explicit OneTimeSignal(WakeGroup& group) : group_(group) {}

  void fire() {
    {
      MutexLock lock(group_.mu);
      fired_ = true;
    }
    group_.cv.notifyAll();
  }

  // The caller holds `held`'s lock: this signal's group.
  bool firedLocked([[maybe_unused]] const WakeGroup& held) const REQUIRES(held.mu) {
    assert(&held == &group_);
    group_.mu.assertHeld();
    return fired_;
  }

  bool fired() const {
    MutexLock lock(group_.mu);
    return fired_;
  }

 private:
  WakeGroup& group_;
  bool fired_ GUARDED_BY(group_.mu) = false;
};

}  // namespace velmor::ipc
