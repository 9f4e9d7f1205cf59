// `IpcCommon`: the calling face of one IPC connection.
//
// `Call` runs one call on the other side and waits for its outcome; it is safe
// to use from many threads at once, and calls from several threads are in
// flight together. `CallAsync` sends the call and returns at once with a
// `CallFuture`, so one thread can keep many calls in flight. Typed clients
// hold an `IpcCommon&` and own nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Bounds on the incoming calls of one connection. Each incoming call still
// runs on a task of its own, but at most `maxThreads` of them run at once;
// the rest wait for a thread, up to `maxQueuedCalls` calls or
// `maxQueuedBytes` bytes of their lines (one call is always let in, however
// large). While that queue is full the connection is not read any further,
// so a peer that floods calls, or never reads our answers, is held back by
// the socket instead of costing threads and memory here. Responses to our
// own calls keep being read while calls merely wait for a thread; only a
// full queue stops them too, so outgoing calls made from inside
// `maxThreads` incoming calls at once can deadlock if the peer needs their
// answers before it answers ours.
struct IncomingCallLimits {
  std::size_t maxThreads = 256;
  std::size_t maxQueuedCalls = 4096;
  std::size_t maxQueuedBytes = std::size_t{64} << 20;
};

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
  // Where a pending outcome comes from.
  class VELMOR_IPC_EXPORT Source {
   public:
    virtual ~Source() = default;
    virtual bool Ready() = 0;
    virtual std::expected<Vals, Error> Get() = 0;
  };

  // No call: Valid() is false.
  CallFuture() = default;
  // A call that has already ended.
  explicit CallFuture(std::expected<Vals, Error> outcome) : outcome_(std::move(outcome)) {}
  explicit CallFuture(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  CallFuture(CallFuture&&) noexcept = default;
  CallFuture& operator=(CallFuture&&) noexcept = default;
  CallFuture(const CallFuture&) = delete;
  CallFuture& operator=(const CallFuture&) = delete;

  bool Valid() const noexcept { return outcome_.has_value() || source_ != nullptr; }
  // Whether Get() would return without waiting.
  bool Ready() const { return outcome_.has_value() || (source_ && source_->Ready()); }
  // Waits for the outcome. On an empty future: an error.
  std::expected<Vals, Error> Get();

 private:
  std::optional<std::expected<Vals, Error>> outcome_;
  std::shared_ptr<Source> source_;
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

  // A call without arguments ("args":null).
  std::expected<Vals, Error> Call(std::string_view method) { return Call(method, Vals{}); }
  CallFuture CallAsync(std::string_view method) { return CallAsync(method, Vals{}); }

  // A call with positional arguments, each converted to a `Value`:
  // Call("TsIpcApi.Div", 10, 2). To pass a prepared list, pass it as `Vals`.
  template <class... Args>
  requires(sizeof...(Args) > 0 && !(sizeof...(Args) == 1 && (std::same_as<std::remove_cvref_t<Args>, Vals> && ...)) &&
           (std::constructible_from<Value, Args&&> && ...)) std::expected<Vals, Error> Call(std::string_view method,
                                                                                            Args&&... args) {
    std::vector<Value> params;
    params.reserve(sizeof...(Args));
    (params.emplace_back(std::forward<Args>(args)), ...);
    return Call(method, Vals(std::move(params)));
  }
  template <class... Args>
  requires(sizeof...(Args) > 0 && !(sizeof...(Args) == 1 && (std::same_as<std::remove_cvref_t<Args>, Vals> && ...)) &&
           (std::constructible_from<Value, Args&&> && ...)) CallFuture
      CallAsync(std::string_view method, Args&&... args) {
    std::vector<Value> params;
    params.reserve(sizeof...(Args));
    (params.emplace_back(std::forward<Args>(args)), ...);
    return CallAsync(method, Vals(std::move(params)));
  }
};

}  // namespace velmor::ipc
