// Stopping a child whose answers may still be on their way.
#pragma once

#include <chrono>

#include "support/wait_until.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {

// Stop, retried while an incoming call of the child's is still writing its
// response: its count drops only after the line is out, which can be after
// the child's answer that depended on it has reached us. Any other outcome
// (success, calls pending, a wait error) is returned at once.
inline Error stopWhenIdle(ParentIPC& parent) {
  Error err;
  (void)WaitUntil(
      [&] {
        err = parent.Stop();
        return err.message() != "there are calls processing";
      },
      std::chrono::seconds(2));
  return err;
}

}  // namespace velmor::ipc
