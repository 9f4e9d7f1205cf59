// Test access to a child object's connection core, for test programs that
// send raw lines or watch the core's counters. Not part of the public API.
#pragma once

#include "connection/connection.hpp"
#include "velmor/ipc/child.hpp"

namespace velmor::ipc::detail {

struct ChildAccess {
  static Connection& core(ChildIPC& child) { return *child.core_; }
};

}  // namespace velmor::ipc::detail
