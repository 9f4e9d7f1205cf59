// The library's own way to end a context with a given kind: an incoming
// call's context ends as its caller's did ("context deadline exceeded" when
// the caller's deadline passed, "context canceled" otherwise).
#pragma once

#include "velmor/ipc/context.hpp"

namespace velmor::ipc::detail {

struct ContextAccess {
  // Ends `ctx` unless it has ended already; nothing for one that never ends.
  static void End(const Context& ctx, bool deadlineExceeded);
  // Whether the two are copies of one context.
  static bool Same(const Context& a, const Context& b) noexcept { return a.state_ == b.state_; }
};

}  // namespace velmor::ipc::detail
