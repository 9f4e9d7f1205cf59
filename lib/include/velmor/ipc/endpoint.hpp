// Publishing endpoints: objects whose methods the other side calls as
// "Endpoint.Method".
//
// An endpoint type lists its published methods once, right after the type,
// in the namespace of the type:
//
//   struct ParentIpcApi {
//     std::tuple<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, std::int64_t b);
//   };
//   VELMOR_IPC_ENDPOINT(ParentIpcApi, Div)
//
// The endpoint's name is the type's name without namespace. Parameter kinds
// come from the C++ signatures at compile time: std::int64_t, double, bool,
// std::string, Bytes, Blob, Value::List, Value::Object, or Value (any kind but
// null), each by value, by const reference or by rvalue reference; any other
// parameter type stops compilation with one message that names the method,
// the parameter's position and its type. A method returns its result values
// and its error result: `Error` (no values), `std::expected<T, Error>` (a
// value: one result value; an error: no result values and the error's
// message as the error text; `std::expected<void, Error>` has no values),
// `std::pair<T, Error>` or `std::tuple<T..., Error>` (the values and the
// error together), where each T is a type a call can send (see
// `detail::Sendable` in serialize.hpp; an unsigned value above the int64
// range is answered with the error "result N is ..., above the int64
// range"). Any other result type, or a listed name that is no method, stops
// compilation with one message naming the method. Only names beginning with
// an uppercase letter can be published.
//
// An argument that does not suit its parameter is answered with
// "handle call panicked: <Endpoint.Method>: parameter N is <kind>, it wants
// <kind>" (N counts from 1) and the method is not entered; an exception
// thrown by the method body is answered with "handle call panicked: " and
// its what().
//
// Published methods are invoked concurrently from the library's tasks, so
// they must be safe to call from several threads at once. The endpoint object
// is used by pointer and must outlive the parent object that publishes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

// Publishes the listed methods of `Type`. Place it after the type, in the
// type's namespace (the registry finds it by argument-dependent lookup).
#define VELMOR_IPC_ENDPOINT(Type, ...)                                                                  \
  [[maybe_unused]] inline auto velmorIpcDescribe(Type*) {                                               \
    VELMOR_IPC_DETAIL_FOR_EACH(VELMOR_IPC_DETAIL_CHECK, Type, __VA_ARGS__)                              \
    return std::make_tuple(::velmor::ipc::detail::BareName(#Type)                                       \
                               VELMOR_IPC_DETAIL_FOR_EACH(VELMOR_IPC_DETAIL_ENTRY, Type, __VA_ARGS__)); \
  }

namespace velmor::ipc {

// Bytes the other side sends: a Blob parameter takes the blob object
// {"d": <standard Base64 text>, "t": "blob"} in which a caller sends a byte
// string, and a byte string given as such. A `Bytes` parameter takes only
// the latter, which a call decoded from a line never holds. A struct rather
// than an alias, so the signature says which of the two a method accepts.
struct Blob {
  Bytes bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// Stops the program the way an unrecoverable failure does: "panic: ", the
// message (each line break followed by a tab) and a newline on standard
// error, then exit status 2 without running clean-up.
[[noreturn]] VELMOR_IPC_EXPORT void Panic(std::string_view message);

namespace detail {
struct LocalApi;
// Defined in endpoint_detail.hpp, with the rest of what the macro expands to.
template <class Obj>
std::shared_ptr<const LocalApi> makeLocalApi(Obj* obj);
}  // namespace detail

// The endpoint registry: endpoint name to endpoint. Built by mapTypeNames
// and handed to the parent object; its contents are the library's.
using Registry = std::map<std::string, std::shared_ptr<const detail::LocalApi>, std::less<>>;

// Builds the registry from the endpoint objects, given by pointer. A later
// endpoint with the same name replaces an earlier one; a null pointer stops
// the program.
template <class... Endpoints>
Registry mapTypeNames(Endpoints... endpoints) {
  static_assert((std::is_pointer_v<Endpoints> && ...), "LocalAPI argument must be pointer");
  Registry registry;
  (
      [&](auto* endpoint) {
        if (endpoint == nullptr) Panic("LocalAPI argument must not be null");
        auto api = detail::makeLocalApi(endpoint);
        const std::string name = api->name;
        registry.insert_or_assign(name, std::move(api));
      }(endpoints),
      ...);
  return registry;
}

}  // namespace velmor::ipc

// What VELMOR_IPC_ENDPOINT and mapTypeNames are built of: after everything
// above, which it uses.
#include "velmor/ipc/endpoint_detail.hpp"  // IWYU pragma: export
