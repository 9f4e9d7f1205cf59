// The checks a command passes before it is turned into spawn options.
//
// The system takes each argument, each environment entry and the working
// directory as a C string, so a NUL byte inside one would silently cut it
// short and run another command than the one written; an environment entry
// with an empty name ("=x") is no variable at all. Such a command is refused
// instead of run.
#pragma once

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {

// The first fault of `cmd`, naming the field: "args[2] holds a NUL byte",
// "workingDir holds a NUL byte", "envOverrides[0] has an empty variable
// name". Values are not repeated, since environment entries may hold
// secrets. Absent when there is none. Start wraps it as "cmd start: ...".
Error CheckCommand(const Command& cmd);

}  // namespace velmor::ipc
