// Error values of velmor-ipc.
//
// An `Error` is either absent (no error; the default) or holds a message and
// the causes it wraps: none, one (a prefix added by a layer), or two (joined
// by `mergeErr`). Wrapping keeps the cause reachable, so a caller can walk
// from "cmd wait: exit status 3" down to the child's wait status as data.
//
// Errors are immutable and share their representation: copying one is a
// reference-count increment, and an absent error costs nothing. They may be
// copied and read from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ipc {

// How a child process ended, as read from its wait status.
struct WaitStatus {
  int exitCode = -1;        // exit status for a normal exit, else -1
  int signal = 0;           // terminating signal, else 0
  bool coreDumped = false;  // the child dumped core when it was terminated
  bool operator==(const WaitStatus&) const = default;
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() noexcept = default;

  // A leaf error with the given message.
  static Error New(std::string message);
  // A leaf error that carries the errno of a failed system call.
  static Error FromErrno(std::string message, int errnoValue);
  // A leaf error that carries a child's wait status.
  static Error FromWaitStatus(std::string message, WaitStatus status);
  // message = context + ": " + cause.message(); `cause` stays reachable.
  // Wrap("cmd wait", err) reads "cmd wait: exit status 3". Wrapping an absent
  // cause gives a leaf error whose message is `context` alone.
  static Error Wrap(std::string_view context, Error cause);
  // message = a.message() + "; " + b.message(), wrapping both.
  static Error Join(Error first, Error second);

  // True when an error is present (like std::error_code).
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The full message; empty for an absent error (and possibly for a present
  // one: an error may carry an empty message).
  const std::string& message() const noexcept;
  // The wrapped causes, outermost first; empty for leaves and absent errors.
  std::span<const Error> causes() const noexcept;
  // errno of the failed system call this error itself records, else 0.
  int errnoValue() const noexcept;
  // The wait status this error itself records, if any.
  std::optional<WaitStatus> waitStatus() const noexcept;

  // True when `target` is this error or any error it wraps, by identity
  // (the same representation, as with sentinel errors).
  bool Is(const Error& target) const noexcept;
  // The first wait status found walking this error and its causes, depth
  // first, outermost first.
  std::optional<WaitStatus> FindWaitStatus() const noexcept;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Sentinel errors of cancellation contexts, comparable with `Error::Is`.
const Error& ErrContextCanceled();          // "context canceled"
const Error& ErrContextDeadlineExceeded();  // "context deadline exceeded"

}  // namespace velmor::ipc
