// Stopping a child whose answers may still be on their way.
#pragma once

#include <chrono>
#include <thread>

#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {

// Stop, retried while an incoming call of the child's is still writing its
// response: its count drops only after the line is out, which can be after
// the child's answer that depended on it has reached us. Any other outcome
// (success, calls pending, a wait error) is returned at once.
inline Error stopWhenIdle(ParentIPC& parent) {
  Error err;
  for (int i = 0; i < 200; ++i) {
    err = parent.Stop();
    if (err.message() != "there are calls processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return err;
}

}  // namespace velmor::ipc
