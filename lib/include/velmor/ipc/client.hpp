// Typed clients of remote endpoints.
//
// A typed client wraps `IpcCommon::Call` in methods with declared argument
// and result types. With `RemoteCall` each such method is one line:
//
//   struct TsIpcApi {
//     velmor::ipc::IpcCommon* Ipc = nullptr;
//     std::expected<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, std::int64_t b) const {
//       return velmor::ipc::RemoteCall<std::int64_t>(*Ipc, "TsIpcApi.Div", a, b);
//     }
//   };
//
// (A pointer, so the client can be copied and made before the connection.)
// Arguments go in order, converted as for IpcCommon::Call (a byte string
// travels as a blob object; an argument that cannot be sent fails the call
// unsent, "call to <method> failed: send call: argument N is ..."). A failed
// call is wrapped as "call to <method> failed: <cause>". The first result
// value is converted to the declared type R:
//   std::int64_t  a number, truncated toward zero and clamped to the range
//   double, bool, std::string   a number, a boolean, a text
//   Bytes         a text holding standard Base64; a decoding failure reads
//                 "call to <method>: error decoding blob: <cause>"
//   Value         the first value as it is
//   Vals          the whole result list, unconverted (no first value needed)
//   void          nothing
// A result list that is absent or empty, or whose first value has another
// kind, is reported as "call to <method>: unexpected result: <why>".
//
// Each helper also takes a `Context` ahead of the method, bounding that one
// call (see IpcCommon::Call): a call that runs out reads "call to <method>
// failed: context deadline exceeded".
//
// Clients own nothing: the `IpcCommon` they call through must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

namespace detail {

VELMOR_IPC_EXPORT Error unexpectedResult(std::string_view method, std::string_view why);
VELMOR_IPC_EXPORT Error unexpectedKind(std::string_view method, std::string_view want, const Value& got);
VELMOR_IPC_EXPORT std::int64_t truncateToInt64(double number) noexcept;
VELMOR_IPC_EXPORT std::expected<Bytes, Error> decodeBlobResult(std::string_view method, const std::string& text);

// While one lives on a thread, the next call that thread starts may deliver
// its first result, when it arrived as a long Base64 text, as the byte string
// the connection already decoded while reading it, not as the text
// (RemoteCall<Bytes> wants the bytes anyway). Nests; any other call sees the
// text as always.
class VELMOR_IPC_EXPORT BytesFirstResult {
 public:
  BytesFirstResult() noexcept;
  ~BytesFirstResult();
  BytesFirstResult(const BytesFirstResult&) = delete;
  BytesFirstResult& operator=(const BytesFirstResult&) = delete;
  // For the connection, as it starts a call: whether one is asked for on
  // this thread; the ask is used up.
  static bool take() noexcept;

 private:
  bool outer_;
};
// What RemoteCall<R> holds around the call: the above for Bytes only.
template <class R>
struct ResultForm {};
template <>
struct ResultForm<Bytes> : BytesFirstResult {};

template <class R>
std::expected<R, Error> convertFirst(std::string_view method, Vals&& results) {
  if constexpr (std::is_same_v<R, Vals>) {
    return std::move(results);
  } else if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    if (!results || results->empty()) return std::unexpected(unexpectedResult(method, "no result values"));
    Value& first = results->front();
    if constexpr (std::is_same_v<R, std::int64_t>) {
      if (const double* d = first.ifDouble()) return truncateToInt64(*d);
      if (const std::int64_t* i = first.ifInt()) return *i;
      return std::unexpected(unexpectedKind(method, "a number", first));
    } else if constexpr (std::is_same_v<R, double>) {
      if (const double* d = first.ifDouble()) return *d;
      return std::unexpected(unexpectedKind(method, "a number", first));
    } else if constexpr (std::is_same_v<R, bool>) {
      if (const bool* b = first.ifBool()) return *b;
      return std::unexpected(unexpectedKind(method, "a boolean", first));
    } else if constexpr (std::is_same_v<R, std::string>) {
      if (std::string* s = first.ifText()) return std::move(*s);
      return std::unexpected(unexpectedKind(method, "a text", first));
    } else if constexpr (std::is_same_v<R, Bytes>) {
      if (const std::string* s = first.ifText()) return decodeBlobResult(method, *s);
      if (auto* bytes = first.ifBytes(); bytes != nullptr && bytes->has_value()) return std::move(**bytes);
      return std::unexpected(unexpectedKind(method, "a Base64 text", first));
    } else if constexpr (std::is_same_v<R, Value>) {
      return std::move(first);
    } else {
      static_assert(sizeof(R) == 0,
                    "RemoteCall result type must be std::int64_t, double, bool, std::string, "
                    "Bytes, Value, Vals or void");
    }
  }
}

}  // namespace detail

// The outcome of a typed asynchronous call: Get() waits and converts as
// RemoteCall does. Collected once, like the CallFuture it wraps.
template <class R>
class RemoteFuture {
 public:
  RemoteFuture(std::string method, CallFuture future) : method_(std::move(method)), future_(std::move(future)) {}
  bool Valid() const noexcept { return future_.Valid(); }
  bool Ready() const { return future_.Ready(); }
  std::expected<R, Error> Get() {
    auto results = future_.Get();
    if (!results) {
      return std::unexpected(Error::Wrap("call to " + method_ + " failed", std::move(results.error())));
    }
    return detail::convertFirst<R>(method_, std::move(*results));
  }

 private:
  std::string method_;
  CallFuture future_;
};

// Sends the call at once and returns its typed future (see CallAsync).
template <class R, class... Args>
RemoteFuture<R> RemoteCallAsync(IpcCommon& ipc, std::string_view method, Args&&... args) {
  [[maybe_unused]] detail::ResultForm<R> form;
  return RemoteFuture<R>(std::string(method), ipc.CallAsync(method, std::forward<Args>(args)...));
}

// Calls `method` with `args` and converts the answer to R (see above).
template <class R, class... Args>
std::expected<R, Error> RemoteCall(IpcCommon& ipc, std::string_view method, Args&&... args) {
  auto results = [&] {
    [[maybe_unused]] detail::ResultForm<R> form;
    return ipc.Call(method, std::forward<Args>(args)...);
  }();
  if (!results) {
    return std::unexpected(Error::Wrap("call to " + std::string(method) + " failed", std::move(results.error())));
  }
  return detail::convertFirst<R>(method, std::move(*results));
}

// The same two, bounded also by `callCtx`.
template <class R, class... Args>
RemoteFuture<R> RemoteCallAsync(IpcCommon& ipc, const Context& callCtx, std::string_view method, Args&&... args) {
  [[maybe_unused]] detail::ResultForm<R> form;
  return RemoteFuture<R>(std::string(method), ipc.CallAsync(callCtx, method, std::forward<Args>(args)...));
}

template <class R, class... Args>
std::expected<R, Error> RemoteCall(IpcCommon& ipc, const Context& callCtx, std::string_view method, Args&&... args) {
  auto results = [&] {
    [[maybe_unused]] detail::ResultForm<R> form;
    return ipc.Call(callCtx, method, std::forward<Args>(args)...);
  }();
  if (!results) {
    return std::unexpected(Error::Wrap("call to " + std::string(method) + " failed", std::move(results.error())));
  }
  return detail::convertFirst<R>(method, std::move(*results));
}

}  // namespace velmor::ipc
