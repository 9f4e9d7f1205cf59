// Waiting for a state the test cannot be told about, by polling it.
#pragma once

#include <chrono>
#include <thread>

namespace velmor::ipc {

// Polls `predicate` about once a millisecond until it holds or `timeout` has
// passed; returns whether it held. The predicate is tested once more after
// the timeout, so a state reached while this thread was not scheduled still
// counts. `timeout` is a bound on a hang, never the expected delay: callers
// assert on what they waited for, not on how long it took.
template <class Predicate, class Rep, class Period>
bool WaitUntil(Predicate&& predicate, std::chrono::duration<Rep, Period> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmor::ipc
