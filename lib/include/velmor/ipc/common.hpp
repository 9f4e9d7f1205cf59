// `IpcCommon`: the calling face of one IPC connection.
//
// `Call` runs one call on the other side and waits for its outcome; it is safe
// to use from many threads at once, and calls from several threads are in
// flight together. `CallAsync` sends the call and returns at once with a
// `CallFuture`, so one thread can keep many calls in flight. Typed clients
// hold an `IpcCommon*` and own nothing (see client.hpp).
//
// Each form also takes a `Context` of its own as the first argument, which
// bounds that one call next to the connection's context: whichever ends
// first ends the call, with the same texts ("context canceled", "context
// deadline exceeded"). The call keeps a copy of the context until it (or
// its future) is done. A `TraceEvent` hook (set on the owning object before
// it starts) sees every call both ways.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/ipc/context.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Bounds on the incoming calls of one connection. Incoming calls run
// concurrently: the thread that reads a call runs it at once, and should it
// take a while (it blocks, or calls the other side), another thread takes
// the reading over, so the calls behind it are not held up. At most
// `maxThreads` calls run at once, counting those run by the thread that
// read them; a call read while all of them are busy waits in a queue for
// the first to end, up to `maxQueuedCalls` calls or `maxQueuedBytes` bytes
// of their lines (one call is always let in, however large). While that
// queue is full the connection is not read any further, so a peer that
// floods calls, or never reads our answers, is held back by the socket
// instead of costing threads and memory here. Until then reading goes on
// however long the running calls block, so outgoing calls made from inside
// incoming calls complete; but methods that wait for something only a
// later incoming call brings can deadlock once `maxThreads` of them block
// at once.
struct IncomingCallLimits {
  std::size_t maxThreads = 256;
  std::size_t maxQueuedCalls = 4096;
  std::size_t maxQueuedBytes = std::size_t{64} << 20;
};

namespace detail {

// The library's connection core as the public objects reach it, and a call
// in flight there: internal, declared here only.
class CallCore;
class FutureSource;

// The argument lists the variadic Call and CallAsync forms take: one or more
// arguments, except a lone `Vals` or `std::nullopt`, which the forms taking
// `Vals` serve. Whether each argument can be sent is checked inside, so that
// an unsuitable one gives one error (CheckArgument below), not a list of
// overloads that did not match.
template <class... Args>
concept SpreadArguments = sizeof...(Args) > 0 &&
                          !(sizeof...(Args) == 1 && ((std::same_as<std::remove_cvref_t<Args>, Vals> ||
                                                      std::same_as<std::remove_cvref_t<Args>, std::nullopt_t>)&&...));

// Instantiated for each argument of a call: the instantiation that fails
// names the argument's position and its type.
template <std::size_t Position, class A>
struct CheckArgument {
  static_assert(Sendable<A>,
                "an argument of a call must be bool, a signed or unsigned integer, double, std::string, "
                "std::string_view, const char*, velmor::ipc::Bytes, std::span<const std::uint8_t>, Value (and "
                "Value::List, Value::Object), or std::optional, std::vector or std::map<std::string, T> of such; "
                "CheckArgument<position, type> in this diagnostic says which");
};
template <class... Args>
inline constexpr bool kIsLoneList = sizeof...(Args) == 1 &&
                                    (std::same_as<std::remove_cvref_t<Args>, Value::List> && ...);
template <class... Args>
struct CheckLoneList {
  static_assert(!kIsLoneList<Args...>,
                "a lone Value::List argument could mean the call's arguments or one list argument: write "
                "Vals(std::move(list)) for the arguments, Value(std::move(list)) for one list argument");
};
template <class Indices, class... Args>
struct CheckArguments;
template <std::size_t... I, class... Args>
struct CheckArguments<std::index_sequence<I...>, Args...> : CheckLoneList<Args...>, CheckArgument<I, Args>... {
  static constexpr bool kOk = (Sendable<Args> && ...) && !kIsLoneList<Args...>;
};

// The arguments of a variadic call as the list the call sends.
template <class... Args>
std::expected<Vals, Error> PackArguments(Args&&... args) {
  using Check = CheckArguments<std::index_sequence_for<Args...>, Args...>;
  if constexpr (Check::kOk) {
    std::vector<Value> params;
    params.reserve(sizeof...(Args));
    std::string why;
    std::size_t index = 0;
    const bool ok = (... && (AppendValue(params, std::forward<Args>(args), why) && (++index, true)));
    if (!ok) return std::unexpected(Error::New("send call: argument " + std::to_string(index) + why));
    return Vals(std::move(params));
  } else {
    return Vals();  // never compiled into a program: the checks above stop the build
  }
}

}  // namespace detail

// The outcome of a call made with `CallAsync`, to be collected once.
//
// Get() waits for the outcome (the response, or the failure: the same texts
// as `Call`) and leaves the future empty; while it waits, the thread may read
// the connection itself for every call in flight, so waiting costs no
// hand-over between threads. A future may be moved to, and collected on,
// any thread, but one future is not used from two threads at once.
// Destroying an uncollected future does not cancel its call: its response is
// still taken in, and dropped. A future may outlive the object that made it;
// Get() then returns the outcome that object's end gave it ("call cancelled
// due to ipc termination" when no response had come).
class VELMOR_IPC_EXPORT CallFuture {
 public:
  // No call: Valid() is false.
  CallFuture() = default;
  // A call that has already ended.
  explicit CallFuture(std::expected<Vals, Error> outcome) : outcome_(std::move(outcome)) {}
  // A call in flight in the library's connection core.
  explicit CallFuture(std::shared_ptr<detail::FutureSource> source) noexcept : source_(std::move(source)) {}
  CallFuture(CallFuture&&) noexcept = default;
  CallFuture& operator=(CallFuture&&) noexcept = default;
  CallFuture(const CallFuture&) = delete;
  CallFuture& operator=(const CallFuture&) = delete;

  bool Valid() const noexcept { return outcome_.has_value() || source_ != nullptr; }
  // Whether Get() would return without waiting.
  bool Ready() const;
  // Waits for the outcome. On an empty future: an error.
  std::expected<Vals, Error> Get();

 private:
  std::optional<std::expected<Vals, Error>> outcome_;
  std::shared_ptr<detail::FutureSource> source_;
};

class VELMOR_IPC_EXPORT IpcCommon {
 public:
  virtual ~IpcCommon() = default;

  // Calls `method` ("Endpoint.Method") with `params`: an absent list is
  // written as "args":null, an empty one as "args":[]. Returns the result
  // values (absent when the other side sent none) or the failure.
  virtual std::expected<Vals, Error> Call(std::string_view method, Vals params) = 0;

  // The conversion applied to incoming arguments, for clients that convert
  // values themselves.
  virtual Value ConvType(ParamKind param, Value::Kind argKind, Value arg) const = 0;

  // Sends the call and returns without waiting for its response (only for
  // its line to be written, which waits only while the socket is full). The
  // default runs `Call` and returns its finished outcome, for implementations
  // that have nothing better.
  virtual CallFuture CallAsync(std::string_view method, Vals params) {
    return CallFuture(Call(method, std::move(params)));
  }

  // A call bounded also by `callCtx`. When `callCtx` ends first, the call
  // fails with its error and its id is remembered as abandoned: the other
  // side's answer, when it comes later, is dropped without a trace in the
  // internal errors, so the connection carries on. (A call ended by the
  // connection's own context keeps the stricter rule: a late answer to it
  // is an internal error, "received response for unknown call id: N".)
  // When both contexts have ended by the time the call gives up, the call's
  // own is the one reported. The deadline also bounds the wait for the line
  // to be written; a line left part-way out closes the connection. (A
  // future's call is given up by Get(): an answer that is in by then wins,
  // even one that came after the deadline.)
  //
  // The defaults serve implementations without per-call contexts: a context
  // that cannot end changes nothing, any other fails the call unsent.
  virtual std::expected<Vals, Error> Call(const Context& callCtx, std::string_view method, Vals params) {
    if (!callCtx.CanEnd()) return Call(method, std::move(params));
    return std::unexpected(Error::New("per-call contexts are not supported by this IpcCommon"));
  }
  virtual CallFuture CallAsync(const Context& callCtx, std::string_view method, Vals params) {
    if (!callCtx.CanEnd()) return CallAsync(method, std::move(params));
    return CallFuture(std::unexpected(Error::New("per-call contexts are not supported by this IpcCommon")));
  }

  // A call without arguments ("args":null).
  std::expected<Vals, Error> Call(std::string_view method) { return Call(method, Vals{}); }
  CallFuture CallAsync(std::string_view method) { return CallAsync(method, Vals{}); }
  std::expected<Vals, Error> Call(const Context& callCtx, std::string_view method) {
    return Call(callCtx, method, Vals{});
  }
  CallFuture CallAsync(const Context& callCtx, std::string_view method) { return CallAsync(callCtx, method, Vals{}); }

  // A call with positional arguments, each converted to a `Value` (the
  // README's type table lists what may be passed and what the other side
  // receives): Call("TsIpcApi.Div", 10, 2), Call(ctx, "TsIpcApi.Div", 10, 2).
  // An argument that cannot be sent (an unsigned integer above the int64
  // range) fails the call before anything is written, with "send call:
  // argument N is ..." (N counts from 0). To pass a prepared list of
  // arguments, pass it as `Vals`; a lone `Value::List` does not compile,
  // since it could mean either the arguments or one list argument (write
  // `Vals(std::move(list))` or `Value(std::move(list))`).
  template <class... Args>
  requires detail::SpreadArguments<Args...> std::expected<Vals, Error> Call(std::string_view method, Args&&... args) {
    return spread<false>(nullptr, method, std::forward<Args>(args)...);
  }
  template <class... Args>
  requires detail::SpreadArguments<Args...> CallFuture CallAsync(std::string_view method, Args&&... args) {
    return spread<true>(nullptr, method, std::forward<Args>(args)...);
  }
  template <class... Args>
  requires detail::SpreadArguments<Args...> std::expected<Vals, Error> Call(const Context& callCtx,
                                                                            std::string_view method, Args&&... args) {
    return spread<false>(&callCtx, method, std::forward<Args>(args)...);
  }
  template <class... Args>
  requires detail::SpreadArguments<Args...> CallFuture CallAsync(const Context& callCtx, std::string_view method,
                                                                 Args&&... args) {
    return spread<true>(&callCtx, method, std::forward<Args>(args)...);
  }

 private:
  // The one body of the four forms above: packs the arguments, then makes
  // the call with the form taking `Vals` (CallAsync when `Async`, with
  // `*callCtx` when given). An argument that cannot be sent is the outcome.
  template <bool Async, class... Args>
  std::conditional_t<Async, CallFuture, std::expected<Vals, Error>> spread(const Context* callCtx,
                                                                           std::string_view method, Args&&... args) {
    auto params = detail::PackArguments(std::forward<Args>(args)...);
    if constexpr (Async) {
      if (!params) return CallFuture(std::unexpected(std::move(params.error())));
      return callCtx ? CallAsync(*callCtx, method, std::move(*params)) : CallAsync(method, std::move(*params));
    } else {
      if (!params) return std::unexpected(std::move(params.error()));
      return callCtx ? Call(*callCtx, method, std::move(*params)) : Call(method, std::move(*params));
    }
  }
};

namespace detail {

// The `IpcCommon` of an object whose calls the library's connection core
// makes: the parent, the child and the core itself. Every form ends in one
// call of the core (the forms without a context pass one that never ends).
class VELMOR_IPC_EXPORT CoreIpc : public IpcCommon {
 public:
  using IpcCommon::Call;
  using IpcCommon::CallAsync;
  std::expected<Vals, Error> Call(std::string_view method, Vals params) final;
  CallFuture CallAsync(std::string_view method, Vals params) final;
  std::expected<Vals, Error> Call(const Context& callCtx, std::string_view method, Vals params) final;
  CallFuture CallAsync(const Context& callCtx, std::string_view method, Vals params) final;
  Value ConvType(ParamKind param, Value::Kind argKind, Value arg) const final;

 protected:
  // `core` must outlive every call made through this object.
  explicit CoreIpc(CallCore& core) noexcept : core_(&core) {}

 private:
  CallCore* core_;
};

}  // namespace detail

// One step in the life of a call, told to a trace hook (see
// ParentIPC::SetTrace). The hook runs synchronously on whichever thread
// the step happens on: a caller's thread, the reading thread, the task of
// an incoming call, the thread that closes the connection (the parent's
// destructor included). It must be safe to run on several threads at once,
// should return quickly (it holds up the thread it runs on; on the reading
// thread, every call), must not wait for calls of the same connection, and
// must not throw (what it throws is swallowed). The views in the event are
// valid only during the hook.
//
// The events of one outgoing call come in order: kCallSent (told before
// the line's last bytes are handed to the socket, so before any answer),
// then kCallEnded; kCallEnded alone when the call failed before its whole
// line was handed over (it could not be encoded, or a line sent in pieces
// broke off). Those of one incoming call come from one task, in order.
// Calls refused before they take an id ("ipc is not connected ...", "ipc is
// stopping") and incoming calls dropped after a stop request are not told.
struct TraceEvent {
  enum class Kind {
    kCallSent,          // our call's line is about to be written
    kCallEnded,         // our call has its outcome: an answer, or a failure
    kLateAnswer,        // an answer to a call its own context had ended; dropped
    kIncomingStarted,   // a call of the other side is about to run
    kIncomingFinished,  // its answer is written, or could not be
    kInternalError,     // an internal error was raised (also one that the
                        // full queue then drops)
  };

  Kind kind = Kind::kCallSent;
  std::int64_t id = 0;      // the call's id; 0 for kInternalError
  std::string_view method;  // "Endpoint.Method"; empty for kLateAnswer and kInternalError
  // kCallEnded: since the call began (its line encoded and written, the
  // wait for its answer). kIncomingFinished: since the call began to run
  // (its answer encoded and written). Otherwise zero.
  std::chrono::nanoseconds duration{0};
  // Bytes on the wire, LF included: kCallSent and kIncomingFinished the line
  // written (0 when the answer could not be written), kCallEnded,
  // kLateAnswer and kIncomingStarted the line read (kCallEnded: 0 when no
  // answer ended the call).
  std::size_t bytes = 0;
  // Absent on success. kCallEnded: the error the caller gets ("remote
  // error: ...", a context's end, "call cancelled due to ipc termination",
  // "send call: ..."). kIncomingFinished: the error text answered (as a
  // leaf error), or why the answer could not be written. kInternalError:
  // the raised error.
  Error error;
};

// "call-sent", "call-ended", "late-answer", "incoming-started",
// "incoming-finished", "internal-error".
std::string_view TraceKindName(TraceEvent::Kind kind) noexcept;

using TraceHook = std::function<void(const TraceEvent&)>;

}  // namespace velmor::ipc
