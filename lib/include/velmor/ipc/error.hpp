// Error values of velmor-ipc.
//
// An `Error` is either absent (no error; the default) or holds a message and
// the causes it wraps: none, one (a context added by a layer), or two
// (joined). Wrapping keeps the cause reachable, so a caller can walk from
// "cmd wait: exit status 3" down to the child's wait status as data.
//
// The failures a caller acts on carry a `Kind`, so code decides by
// `err.Is(Error::Kind::Busy)` rather than by reading the message; the message
// stays the full description, for people.
//
// Errors are immutable and share their representation: copying one is a
// reference-count increment, and an absent error costs nothing. They may be
// copied and read from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/ipc/export.hpp"

namespace velmor::ipc {

// How a child process ended, as read from its wait status.
struct WaitStatus {
  int exitCode = -1;        // exit status for a normal exit, else -1
  int signal = 0;           // terminating signal, else 0
  bool coreDumped = false;  // the child dumped core when it was terminated
  bool operator==(const WaitStatus&) const = default;
};

class [[nodiscard]] VELMOR_IPC_EXPORT Error {
 public:
  // What a failure means for the caller, where that calls for an action of
  // its own. Layers that wrap an error keep its kind.
  //
  // The Node child's list is in ts/src/errors.ts; keep the two in step. There
  // a failure is a RemoteError (Remote, its code one of the three remote
  // kinds below) or a ConnectionError whose code is "closed" (Stopping,
  // Terminated), "cancelled" (Canceled), "timeout" (DeadlineExceeded) or
  // "protocol" (what this side raises as an internal error). Busy and Killed
  // are the parent's alone.
  enum class Kind : std::uint8_t {
    Other,             // nothing in particular; also the kind of an absent error
    Stopping,          // "ipc is stopping": stopping has begun, no new calls are made
    Busy,              // Stop refused, calls are in flight: "there are calls pending"
                       // or "there are calls processing"; Stop may be tried again
    Terminated,        // "call cancelled due to ipc termination": the connection ended
                       // before the call's response came
    Remote,            // "remote error: <text>": the other side's method failed
    Canceled,          // "context canceled": the call's context was cancelled
    DeadlineExceeded,  // "context deadline exceeded": the call's context ran out
    Killed,            // "shutdown: killed after ... grace: ...": the child did not end
                       // within Shutdown's grace after SIGINT and was killed

    // Why the other side refused or failed a call. A remote failure's kind()
    // stays Remote; one of these is its remoteKind(), and Is() matches both.
    // The Node child's RemoteError.code takes the same three names
    // (ts/src/errors.ts, RemoteErrorCode).
    MethodNotFound,  // "remote error: find method: ...": no such endpoint or
                     // method, or a name that is not "Endpoint.Method"
    BadArguments,    // "remote error: args count mismatch: ..." or an argument
                     // of the wrong kind ("handle call panicked: M: parameter N
                     // is ..."); the method did not run
    MethodFailed,    // any other remote error text: the method's own failure
  };

  // No error.
  Error() noexcept = default;

  // A leaf error with the given message.
  static Error New(std::string message, Kind kind = Kind::Other);
  // A leaf error of kind Remote whose remoteKind() is `remoteKind`
  // (MethodNotFound, BadArguments or MethodFailed).
  static Error Remote(std::string message, Kind remoteKind);
  // A leaf error that carries the errno of a failed system call.
  static Error FromErrno(std::string message, int errnoValue);
  // A leaf error that carries a child's wait status.
  static Error FromWaitStatus(std::string message, WaitStatus status);
  // message = context + ": " + cause.message(); `cause` stays reachable, and
  // its kind is the wrapped error's. Wrap("cmd wait", err) reads "cmd wait:
  // exit status 3". Wrapping an absent cause gives a leaf error whose message
  // is `context` alone, of kind Other.
  static Error Wrap(std::string_view context, Error cause);
  // The same, with a kind of its own in place of the cause's (also for an
  // absent cause).
  static Error Wrap(std::string_view context, Error cause, Kind kind);
  // message = first.message() + "; " + second.message(), wrapping both. Its
  // kind (and remoteKind) is theirs when both have the same, else Other; Is(Kind) still
  // finds each part's kind.
  static Error Join(Error first, Error second);

  // True when an error is present (like std::error_code).
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The full message; empty for an absent error (and possibly for a present
  // one: an error may carry an empty message).
  const std::string& message() const noexcept;
  // The wrapped causes, outermost first; empty for leaves and absent errors.
  std::span<const Error> causes() const noexcept;
  // The kind of this error (Other when absent).
  Kind kind() const noexcept;
  // For an error of kind Remote, why the other side failed the call
  // (MethodNotFound, BadArguments, MethodFailed); Other otherwise. Kept by
  // Wrap along with the kind.
  Kind remoteKind() const noexcept;
  // errno of the failed system call this error itself records, else 0.
  int errnoValue() const noexcept;
  // The wait status this error itself records, if any.
  std::optional<WaitStatus> waitStatus() const noexcept;

  // True when `target` is this error or any error it wraps, by identity
  // (the same representation, as with sentinel errors).
  bool Is(const Error& target) const noexcept;
  // True when this error or any error it wraps has kind `kind`, as its
  // kind() or its remoteKind(). An absent error has no kind to match.
  bool Is(Kind kind) const noexcept;
  // The first wait status found walking this error and its causes, depth
  // first, outermost first.
  std::optional<WaitStatus> FindWaitStatus() const noexcept;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Sentinel errors of cancellation contexts, comparable with `Error::Is`.
VELMOR_IPC_EXPORT const Error& ErrContextCanceled();          // "context canceled"
VELMOR_IPC_EXPORT const Error& ErrContextDeadlineExceeded();  // "context deadline exceeded"

}  // namespace velmor::ipc
