// The library's own ways into a context: ending it with a given kind (an
// incoming call's context ends as its caller's did, "context deadline
// exceeded" when the caller's deadline passed, "context canceled"
// otherwise), and being woken when it is cancelled.
#pragma once

#include <memory>

#include "velmor/ipc/context.hpp"

namespace velmor::ipc::detail {

// Something to wake when a context is cancelled. The context holds it
// weakly: a waiter simply lets its registration expire.
class ContextWaiter {
 public:
  virtual ~ContextWaiter() = default;
  virtual void onContextEnded() = 0;
};

struct ContextAccess {
  // Registers `waiter`; returns false (and registers nothing) when `ctx` has
  // already been cancelled, true (registering nothing) for a context that
  // never ends. Deadlines are not announced: waiters wait until
  // `Deadline()` themselves.
  static bool AddWaiter(const Context& ctx, const std::shared_ptr<ContextWaiter>& waiter);
  // Ends `ctx` unless it has ended already; nothing for one that never ends.
  static void End(const Context& ctx, bool deadlineExceeded);
  // Whether the two are copies of one context.
  static bool Same(const Context& a, const Context& b) noexcept { return a.state_ == b.state_; }
};

}  // namespace velmor::ipc::detail
