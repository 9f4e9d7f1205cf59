// What one thread waits for inside the connection core: its line to be
// written, its response, a turn at writing or reading, or its context's end.
//
// Internal to the library. Every field but the constant `waitsForResult` is
// guarded by `mu`. Locks are taken in one order only: the writer's lock, or
// the core's read-role lock, before a CallState's `mu`, never the other way
// round; a thread holding `mu` takes no other lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/mutex.hpp"
#include "connection/context_access.hpp"
#include "platform/platform.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Outcome of one outgoing call.
struct CallResult {
  Vals vals;  // absent on failure
  Error err;  // absent on success
  // Whether a response line gave it (as opposed to the connection's end).
  bool fromResponse = false;
};

struct CallState : detail::ContextWaiter {
  CallState() = default;
  explicit CallState(bool blocking) : waitsForResult(blocking) {}

  Mutex mu;
  CondVar cv;

  // The call's one-slot result queue: filled at most once, by whoever took
  // the call out of the pending table.
  std::optional<CallResult> result GUARDED_BY(mu);
  bool contextEnded GUARDED_BY(mu) = false;
  // The line writer's verdict on this thread's line.
  bool lineDone GUARDED_BY(mu) = false;
  bool lineFailed GUARDED_BY(mu) = false;
  // A turn handed over to this thread: writing the queue, or reading.
  bool writeTurn GUARDED_BY(mu) = false;
  bool readTurn GUARDED_BY(mu) = false;
  // The thread sleeps on cv waiting for its result: a deliverer must wake it.
  bool sleeping GUARDED_BY(mu) = false;
  // A blocking call: once its line is written its thread waits for the
  // result anyway, so the writer need not wake it in between. Fixed at
  // construction, so read without `mu`.
  const bool waitsForResult = false;
  // Set while the thread holds a role and waits in poll(): waking it there
  // takes this waker instead of cv.
  const platform::Waker* pollWaker GUARDED_BY(mu) = nullptr;

  // Fills the result slot and wakes the thread if it is waiting: through cv,
  // through its poll waker, or, when `wakeLater` is given and it sleeps,
  // by returning true so the caller wakes it later (it must).
  bool deliver(CallResult outcome, bool wakeLater = false) {
    bool sleeper = false;
    {
      MutexLock lock(mu);
      result = std::move(outcome);
      sleeper = sleeping;
      // Under mu: the poller clears pollWaker under mu before it leaves,
      // so the waker is alive here.
      if (pollWaker != nullptr) pollWaker->notify();
    }
    if (sleeper && wakeLater) return true;
    if (sleeper) cv.notifyOne();
    return false;
  }

  void onContextEnded() override {
    {
      MutexLock lock(mu);
      contextEnded = true;
      if (pollWaker != nullptr) pollWaker->notify();
    }
    cv.notifyAll();
  }
};

}  // namespace velmor::ipc
