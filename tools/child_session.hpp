// The child's life as the tool runs it: started as any parent starts its
// child, stopped as Stop does, and what the end means for the exit status.
#pragma once

#include <memory>
#include <string_view>

#include "options.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCallFailed = 1;
// A wrong command line or file, a child that could not be started, or one
// that ended uncleanly.
inline constexpr int kExitTrouble = 2;

// "velmor-ipc: <text>" on standard error.
void Complain(std::string_view text);

// Loads the --serve answers (if any) and starts the child with them
// published; nullptr, after complaining, when that fails.
std::unique_ptr<velmor::ipc::ParentIPC> StartChild(const ChildOptions& options);

// The context for one call: --timeout's, or one that never ends.
velmor::ipc::Context CallContext(const ChildOptions& options);

// Stops the child (SIGINT, then waits for its end) and returns the exit
// status: `callStatus`, or kExitTrouble after complaining when the child
// ended uncleanly.
int StopChild(velmor::ipc::ParentIPC& parent, int callStatus);

}  // namespace velmor::cli
