// Test access to a child object's connection core, for test programs that
// send raw lines or watch the core's counters. Not part of the public API.
#pragma once

#include "child_impl.hpp"
#include "connection/connection.hpp"
#include "velmor/ipc/child.hpp"

namespace velmor::ipc::detail {

struct ChildAccess {
  static Connection& core(ChildIPC& child) { return *ChildIPC::Impl::of(child).core_; }
};

}  // namespace velmor::ipc::detail
