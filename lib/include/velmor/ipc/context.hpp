// Cancellation context: bounds how long outgoing calls wait.
//
// A context ends at most once: when `Cancel` is called ("context canceled")
// or when its deadline passes ("context deadline exceeded"), whichever comes
// first. A default-constructed context never ends. Contexts are cheap shared
// handles; copies refer to the same state, and every operation is safe from
// any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"

namespace velmor::ipc {

namespace detail {
struct ContextAccess;
}  // namespace detail

class VELMOR_IPC_EXPORT Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Context() = default;

  // A context that ends when `Cancel` is called.
  static Context WithCancel();
  // A context that ends at `deadline`, or earlier by `Cancel`.
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(Clock::duration timeout);

  // Ends the context with "context canceled" unless it has already ended.
  // Does nothing on a context that never ends.
  void Cancel() const;

  // Absent while the context runs; afterwards ErrContextCanceled() or
  // ErrContextDeadlineExceeded().
  Error Err() const;

  std::optional<Clock::time_point> Deadline() const;

  // Whether this context can end at all (false for the default one).
  bool CanEnd() const noexcept { return state_ != nullptr; }

 private:
  friend struct detail::ContextAccess;
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Ends it as Cancel does, but with "context deadline exceeded" when
  // `deadlineExceeded` (a caller's deadline passed on the other side).
  void end(bool deadlineExceeded) const;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::ipc
