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
// std::string, Bytes, Value::List, Value::Object, or Value (any kind but
// null), each by value or by const reference. A method returns its result
// values followed by its error result: `Error`, `std::pair<T, Error>` or
// `std::tuple<T..., Error>`, where each T converts to `Value`. Only names
// beginning with an uppercase letter can be published.
//
// Published methods are invoked concurrently from the library's tasks, so
// they must be safe to call from several threads at once. The endpoint object
// is used by pointer and must outlive the parent object that publishes it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// The result values and the error result of one invocation.
struct MethodResults {
  Vals values;  // absent when the method has no result values
  Error error;
};

// One published method, with its parameter kinds and a type-erased invoker.
struct PublishedMethod {
  std::string name;
  std::vector<ParamKind> params;
  // Receives exactly params.size() arguments, already passed through
  // ConvType. Throws ArgumentKindError for an argument whose kind does not
  // suit its parameter; exceptions of the method body propagate as well.
  std::function<MethodResults(std::vector<Value>& args)> invoke;
};

// One endpoint in the registry.
struct LocalApi {
  std::string name;
  std::map<std::string, PublishedMethod, std::less<>> methods;
};

// The endpoint registry: endpoint name to endpoint.
using Registry = std::map<std::string, std::shared_ptr<const LocalApi>, std::less<>>;

// Thrown by an invoker when an argument does not suit its parameter.
class VELMOR_IPC_EXPORT ArgumentKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stops the program the way an unrecoverable failure does: "panic: ", the
// message (each line break followed by a tab) and a newline on standard
// error, then exit status 2 without running clean-up.
[[noreturn]] VELMOR_IPC_EXPORT void Panic(std::string_view message);

namespace detail {

[[noreturn]] VELMOR_IPC_EXPORT void ThrowKindMismatch(std::size_t index, ParamKind want, const Value& got);

template <class T>
struct ParamTraits {
  static_assert(sizeof(T) == 0,
                "parameter type cannot be published: use std::int64_t, double, bool, std::string, "
                "velmor::ipc::Bytes, Value::List, Value::Object or Value");
};

template <>
struct ParamTraits<std::int64_t> {
  static constexpr ParamKind kKind = ParamKind::Int;
  static std::int64_t From(std::size_t i, Value& v) {
    if (const auto* p = v.ifInt()) return *p;
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<double> {
  static constexpr ParamKind kKind = ParamKind::Double;
  static double From(std::size_t i, Value& v) {
    if (const auto* p = v.ifDouble()) return *p;
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<bool> {
  static constexpr ParamKind kKind = ParamKind::Bool;
  static bool From(std::size_t i, Value& v) {
    if (const auto* p = v.ifBool()) return *p;
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<std::string> {
  static constexpr ParamKind kKind = ParamKind::Text;
  static std::string From(std::size_t i, Value& v) {
    if (auto* p = v.ifText()) return std::move(*p);
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<Bytes> {
  static constexpr ParamKind kKind = ParamKind::Bytes;
  static Bytes From(std::size_t i, Value& v) {
    if (auto* p = v.ifBytes()) return p->has_value() ? std::move(**p) : Bytes{};
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<Value::List> {
  static constexpr ParamKind kKind = ParamKind::List;
  static Value::List From(std::size_t i, Value& v) {
    if (auto* p = v.ifList(); p && p->has_value()) return std::move(**p);
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<Value::Object> {
  static constexpr ParamKind kKind = ParamKind::Object;
  static Value::Object From(std::size_t i, Value& v) {
    if (auto* p = v.ifObject(); p && p->has_value()) return std::move(**p);
    ThrowKindMismatch(i, kKind, v);
  }
};
template <>
struct ParamTraits<Value> {
  static constexpr ParamKind kKind = ParamKind::Any;
  static Value From(std::size_t i, Value& v) {
    if (!v.isNull()) return std::move(v);
    ThrowKindMismatch(i, kKind, v);
  }
};

// Result lists: the values before the trailing Error become `Vals`.
template <class R>
struct ResultTraits {
  static_assert(sizeof(R) == 0, "a published method must return Error, std::pair<T, Error> or std::tuple<T..., Error>");
};
template <>
struct ResultTraits<Error> {
  static MethodResults Collect(Error&& e) { return MethodResults{std::nullopt, std::move(e)}; }
};
template <class... T>
struct ResultTraits<std::tuple<T...>> {
  static_assert(sizeof...(T) > 0 && std::is_same_v<std::tuple_element_t<sizeof...(T) - 1, std::tuple<T...>>, Error>,
                "the last result of a published method must be velmor::ipc::Error");
  static MethodResults Collect(std::tuple<T...>&& results) {
    return collect(std::move(results), std::make_index_sequence<sizeof...(T) - 1>{});
  }
  template <std::size_t... I>
  static MethodResults collect(std::tuple<T...>&& results, std::index_sequence<I...>) {
    MethodResults out;
    if constexpr (sizeof...(I) > 0) {
      std::vector<Value> values;
      values.reserve(sizeof...(I));
      (values.emplace_back(std::move(std::get<I>(results))), ...);
      out.values = std::move(values);
    }
    out.error = std::move(std::get<sizeof...(T) - 1>(results));
    return out;
  }
};
template <class A, class B>
struct ResultTraits<std::pair<A, B>> {
  static_assert(std::is_same_v<B, Error>, "the last result of a published method must be velmor::ipc::Error");
  static MethodResults Collect(std::pair<A, B>&& results) {
    return MethodResults{std::vector<Value>{Value(std::move(results.first))}, std::move(results.second)};
  }
};

template <class F>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) noexcept> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const noexcept> : MemberTraits<R (C::*)(A...)> {};

template <class F>
struct MethodEntry {
  std::string_view name;
  F fn;
};
template <class F>
MethodEntry(const char*, F) -> MethodEntry<F>;

template <class Obj, class F, std::size_t... I>
MethodResults invokeWith(Obj* obj, F fn, std::vector<Value>& args, std::index_sequence<I...>) {
  using Traits = MemberTraits<F>;
  using Params = typename Traits::Params;
  // Arguments are converted left to right (braced initialisation orders
  // them), so the first mismatching argument is the one reported.
  std::tuple<std::tuple_element_t<I, Params>...> converted{
      ParamTraits<std::tuple_element_t<I, Params>>::From(I, args[I])...};
  return ResultTraits<typename Traits::Result>::Collect(
      std::apply([&](auto&&... a) { return (obj->*fn)(std::move(a)...); }, std::move(converted)));
}

template <class Obj, class F>
PublishedMethod makeMethod(Obj* obj, const MethodEntry<F>& entry) {
  using Params = typename MemberTraits<F>::Params;
  constexpr std::size_t kCount = std::tuple_size_v<Params>;
  PublishedMethod method;
  method.name = std::string(entry.name);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    method.params = {ParamTraits<std::tuple_element_t<I, Params>>::kKind...};
  }
  (std::make_index_sequence<kCount>{});
  method.invoke = [obj, fn = entry.fn](std::vector<Value>& args) {
    return invokeWith(obj, fn, args, std::make_index_sequence<kCount>{});
  };
  return method;
}

// "ns::Type" -> "Type".
constexpr std::string_view BareName(std::string_view qualified) {
  const auto pos = qualified.rfind("::");
  return pos == std::string_view::npos ? qualified : qualified.substr(pos + 2);
}

constexpr bool IsPublishableName(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

template <class Obj>
concept DescribedEndpoint = requires(Obj* obj) {
  velmorIpcDescribe(obj);
};

template <class Obj>
std::shared_ptr<const LocalApi> makeLocalApi(Obj* obj) {
  static_assert(DescribedEndpoint<Obj>,
                "endpoint type has no published methods: add VELMOR_IPC_ENDPOINT(Type, Methods...) "
                "in the namespace of the type");
  auto description = velmorIpcDescribe(static_cast<Obj*>(nullptr));
  auto api = std::make_shared<LocalApi>();
  api->name = std::string(std::get<0>(description));
  std::apply(
      [&](const auto& /*name*/, const auto&... entries) {
        (api->methods.insert_or_assign(std::string(entries.name), makeMethod(obj, entries)), ...);
      },
      description);
  return api;
}

}  // namespace detail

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

// Expansion helpers for VELMOR_IPC_ENDPOINT (up to 256 methods).
#define VELMOR_IPC_DETAIL_PARENS ()
#define VELMOR_IPC_DETAIL_EXPAND(...) \
  VELMOR_IPC_DETAIL_EXPAND3(VELMOR_IPC_DETAIL_EXPAND3(VELMOR_IPC_DETAIL_EXPAND3(__VA_ARGS__)))
#define VELMOR_IPC_DETAIL_EXPAND3(...) \
  VELMOR_IPC_DETAIL_EXPAND2(VELMOR_IPC_DETAIL_EXPAND2(VELMOR_IPC_DETAIL_EXPAND2(__VA_ARGS__)))
#define VELMOR_IPC_DETAIL_EXPAND2(...) \
  VELMOR_IPC_DETAIL_EXPAND1(VELMOR_IPC_DETAIL_EXPAND1(VELMOR_IPC_DETAIL_EXPAND1(__VA_ARGS__)))
#define VELMOR_IPC_DETAIL_EXPAND1(...) __VA_ARGS__
#define VELMOR_IPC_DETAIL_FOR_EACH(macro, type, ...) \
  __VA_OPT__(VELMOR_IPC_DETAIL_EXPAND(VELMOR_IPC_DETAIL_FOR_EACH_STEP(macro, type, __VA_ARGS__)))
#define VELMOR_IPC_DETAIL_FOR_EACH_STEP(macro, type, first, ...) \
  macro(type, first) __VA_OPT__(VELMOR_IPC_DETAIL_FOR_EACH_AGAIN VELMOR_IPC_DETAIL_PARENS(macro, type, __VA_ARGS__))
#define VELMOR_IPC_DETAIL_FOR_EACH_AGAIN() VELMOR_IPC_DETAIL_FOR_EACH_STEP
#define VELMOR_IPC_DETAIL_ENTRY(type, method) \
  , ::velmor::ipc::detail::MethodEntry { #method, &type::method }
#define VELMOR_IPC_DETAIL_CHECK(type, method)                      \
  static_assert(::velmor::ipc::detail::IsPublishableName(#method), \
                "published method names must begin with an uppercase letter: " #method);

// Publishes the listed methods of `Type`. Place it after the type, in the
// type's namespace (the registry finds it by argument-dependent lookup).
#define VELMOR_IPC_ENDPOINT(Type, ...)                                                                  \
  [[maybe_unused]] inline auto velmorIpcDescribe(Type*) {                                               \
    VELMOR_IPC_DETAIL_FOR_EACH(VELMOR_IPC_DETAIL_CHECK, Type, __VA_ARGS__)                              \
    return std::make_tuple(::velmor::ipc::detail::BareName(#Type)                                       \
                               VELMOR_IPC_DETAIL_FOR_EACH(VELMOR_IPC_DETAIL_ENTRY, Type, __VA_ARGS__)); \
  }
