// The machinery behind VELMOR_IPC_ENDPOINT and mapTypeNames (endpoint.hpp):
// the registry's entries, parameter and result traits, the checks whose
// failed instantiation names the method, and the macro's expansion helpers.
// Nothing here is for users to call. endpoint.hpp includes it after what it
// needs from there (Blob, Panic); it is not included on its own.
#pragma once

#ifndef VELMOR_IPC_ENDPOINT
#error "include velmor/ipc/endpoint.hpp, not velmor/ipc/endpoint_detail.hpp"
#endif

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/ipc/context.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

namespace detail {

// The result values and the error result of one invocation.
struct MethodResults {
  Vals values;  // absent when the method has no result values
  Error error;
};

// One published method, with its parameter kinds and a type-erased invoker.
struct PublishedMethod {
  std::string name;
  std::vector<ParamKind> params;
  // Whether the method takes the call's context first (`const Context&`,
  // not an argument on the wire): the dispatcher then makes one per call,
  // which ends when the caller gives up, when stopping begins on this side
  // or when the connection ends. Otherwise it is handed a context that
  // never ends.
  bool takesContext = false;
  // The dispatcher hands every call's arguments over as they came, checking
  // neither their count nor their kinds (RuntimeMethod::anyArguments).
  bool anyArguments = false;
  // Receives exactly params.size() arguments (unless anyArguments), each already accepted for its
  // parameter's kind by the dispatcher, so it cannot meet a mismatch. What
  // the method body throws propagates.
  std::function<MethodResults(const Context& ctx, std::vector<Value>& args)> invoke;
};

// One endpoint in the registry.
struct LocalApi {
  std::string name;
  std::map<std::string, PublishedMethod, std::less<>> methods;
};

}  // namespace detail

namespace detail {

template <class T>
constexpr std::optional<ParamKind> ParamKindOf() {
  if constexpr (std::is_same_v<T, std::int64_t>) return ParamKind::Int;
  if constexpr (std::is_same_v<T, double>) return ParamKind::Double;
  if constexpr (std::is_same_v<T, bool>) return ParamKind::Bool;
  if constexpr (std::is_same_v<T, std::string>) return ParamKind::Text;
  if constexpr (std::is_same_v<T, Bytes>) return ParamKind::Bytes;
  if constexpr (std::is_same_v<T, Blob>) return ParamKind::Blob;
  if constexpr (std::is_same_v<T, Value::List>) return ParamKind::List;
  if constexpr (std::is_same_v<T, Value::Object>) return ParamKind::Object;
  if constexpr (std::is_same_v<T, Value>) return ParamKind::Any;
  return std::nullopt;
}

// What the registry derives from a parameter declared as `A`.
template <class A>
struct ParamTraits {
  using Type = std::remove_cvref_t<A>;
  // A non-const lvalue reference would hand the method a value that no
  // caller can see again; volatile has no meaning for a value made per call.
  static constexpr bool kSupported = ParamKindOf<Type>().has_value() &&
                                     !std::is_volatile_v<std::remove_reference_t<A>> &&
                                     (!std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>);
  static constexpr ParamKind kKind = ParamKindOf<Type>().value_or(ParamKind::Any);

  // Moves the value out of an argument accepted for kKind, which is in the
  // one form that kind is accepted in: no kind is tested here.
  static Type take(Value& arg) {
    if constexpr (kKind == ParamKind::Int) {
      return *arg.ifInt();
    } else if constexpr (kKind == ParamKind::Double) {
      return *arg.ifDouble();
    } else if constexpr (kKind == ParamKind::Bool) {
      return *arg.ifBool();
    } else if constexpr (kKind == ParamKind::Text) {
      return std::move(*arg.ifText());
    } else if constexpr (kKind == ParamKind::Bytes) {
      return std::move(**arg.ifBytes());
    } else if constexpr (kKind == ParamKind::Blob) {
      return Blob{std::move(**arg.ifBytes())};
    } else if constexpr (kKind == ParamKind::List) {
      return std::move(**arg.ifList());
    } else if constexpr (kKind == ParamKind::Object) {
      return std::move(**arg.ifObject());
    } else {
      return std::move(arg);
    }
  }
};

// A method's name as a template argument, so that a diagnostic about one of
// its parameters shows it.
template <std::size_t N>
struct MethodName {
  char text[N];
  consteval MethodName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// Instantiated for each parameter of each published method: the
// instantiation that fails names the method, the parameter's position and
// its type.
template <MethodName Method, std::size_t Position, class A>
struct CheckParameter {
  static_assert(ParamTraits<A>::kSupported,
                "a published method's parameter must be std::int64_t, double, bool, std::string, "
                "velmor::ipc::Bytes, velmor::ipc::Blob, Value::List, Value::Object or Value, by value or by const "
                "reference; CheckParameter<method, position, type> in this diagnostic says which");
};

// What a listed name stands for. Anything but a non-static member function
// (a name that is no member, a data member, a static or overloaded member
// function) has kIsMethod false, and nothing is built for it.
template <class F>
struct MemberTraits {
  using Result = void;
  using Params = std::tuple<>;
  static constexpr bool kIsMethod = false;
  static constexpr bool kSupported = false;
};
template <class R>
struct ResultTraits;
// A leading `const Context&` (or a Context by value) is the call's context,
// not a parameter on the wire.
template <class A>
inline constexpr bool kIsContextParam = std::is_same_v<std::remove_cvref_t<A>, Context> &&
                                        (!std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>);
template <class... A>
struct LeadingContext {
  static constexpr bool kTakes = false;
  using WireParams = std::tuple<A...>;
};
template <class A0, class... A>
requires kIsContextParam<A0>
struct LeadingContext<A0, A...> {
  static constexpr bool kTakes = true;
  using WireParams = std::tuple<A...>;
};
template <class Params>
struct AllParamsSupported;
template <class... A>
struct AllParamsSupported<std::tuple<A...>> {
  static constexpr bool kValue = (ParamTraits<A>::kSupported && ...);
};

template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  static constexpr bool kTakesContext = LeadingContext<A...>::kTakes;
  // The parameters on the wire, as declared (references included).
  using Params = typename LeadingContext<A...>::WireParams;
  static constexpr bool kIsMethod = true;
  static constexpr bool kSupported = AllParamsSupported<Params>::kValue && ResultTraits<R>::kSupported;
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) noexcept> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const noexcept> : MemberTraits<R (C::*)(A...)> {};

// Checks every parameter of a method; instantiated where the method is
// listed.
template <MethodName Method, class Params, class = std::make_index_sequence<std::tuple_size_v<Params>>>
struct CheckParameters;
template <MethodName Method, class... A, std::size_t... I>
struct CheckParameters<Method, std::tuple<A...>, std::index_sequence<I...>> : CheckParameter<Method, I, A>... {};

// Result lists: the values before the trailing Error become `Vals`. A
// value that cannot be sent (an unsigned one above the int64 range) turns
// the answer into that error, without values.
template <class... T>
MethodResults CollectValues(Error&& error, T&&... values) {
  MethodResults out;
  if constexpr (sizeof...(T) > 0) {
    std::vector<Value> list;
    list.reserve(sizeof...(T));
    std::string why;
    std::size_t index = 0;
    if (!(... && (AppendValue(list, std::forward<T>(values), why) && (++index, true)))) {
      return MethodResults{std::nullopt, Error::New("result " + std::to_string(index) + why)};
    }
    out.values = std::move(list);
  }
  out.error = std::move(error);
  return out;
}

// kForm: whether R is one of the result forms; kValuesSendable: whether its
// values can be sent (checked only for a known form).
template <class R>
struct ResultTraits {
  static constexpr bool kForm = false;
  static constexpr bool kValuesSendable = true;
  static constexpr bool kSupported = false;
};
template <>
struct ResultTraits<Error> {
  static constexpr bool kForm = true;
  static constexpr bool kValuesSendable = true;
  static constexpr bool kSupported = true;
  static MethodResults Collect(Error&& e) { return MethodResults{std::nullopt, std::move(e)}; }
};
template <class T>
struct ResultTraits<std::expected<T, Error>> {
  static constexpr bool kForm = true;
  static constexpr bool kValuesSendable = Sendable<T>;
  static constexpr bool kSupported = kValuesSendable;
  static MethodResults Collect(std::expected<T, Error>&& result) {
    if (!result) return MethodResults{std::nullopt, std::move(result.error())};
    return CollectValues(Error(), std::move(*result));
  }
};
template <>
struct ResultTraits<std::expected<void, Error>> {
  static constexpr bool kForm = true;
  static constexpr bool kValuesSendable = true;
  static constexpr bool kSupported = true;
  static MethodResults Collect(std::expected<void, Error>&& result) {
    if (!result) return MethodResults{std::nullopt, std::move(result.error())};
    return MethodResults{};
  }
};
template <class... T>
struct ResultTraits<std::tuple<T...>> {
  // The last of T (void when there is none).
  using Last = std::tuple_element_t<sizeof...(T), std::tuple<void, T...>>;
  static constexpr bool kForm = std::is_same_v<Last, Error>;
  template <std::size_t... I>
  static constexpr bool sendable(std::index_sequence<I...>) {
    return (Sendable<std::tuple_element_t<I, std::tuple<T...>>> && ...);
  }
  static constexpr bool kValuesSendable =
      !kForm || sendable(std::make_index_sequence<sizeof...(T) - (kForm ? 1 : 0)>{});
  static constexpr bool kSupported = kForm && kValuesSendable;
  static MethodResults Collect(std::tuple<T...>&& results) {
    return collect(std::move(results), std::make_index_sequence<sizeof...(T) - 1>{});
  }
  template <std::size_t... I>
  static MethodResults collect(std::tuple<T...>&& results, std::index_sequence<I...>) {
    return CollectValues(std::move(std::get<sizeof...(T) - 1>(results)), std::move(std::get<I>(results))...);
  }
};
template <class A, class B>
struct ResultTraits<std::pair<A, B>> {
  static constexpr bool kForm = std::is_same_v<B, Error>;
  static constexpr bool kValuesSendable = Sendable<A>;
  static constexpr bool kSupported = kForm && kValuesSendable;
  static MethodResults Collect(std::pair<A, B>&& results) {
    return CollectValues(std::move(results.second), std::move(results.first));
  }
};

// Instantiated for each listed method: the instantiation that fails names
// the method (and, for a parameter, its position and type; for the result,
// its type), with one message saying what is wrong.
template <MethodName Method, class R>
struct CheckResult {
  static_assert(ResultTraits<R>::kForm,
                "a published method must return velmor::ipc::Error, std::expected<T, Error>, std::pair<T, Error> "
                "or std::tuple<T..., Error>; CheckResult<method, result type> in this diagnostic says which");
  static_assert(!ResultTraits<R>::kForm || ResultTraits<R>::kValuesSendable,
                "a published method's result values must be types a call can send (bool, integers, double, "
                "texts, Bytes, Value, or std::optional, std::vector or std::map<std::string, T> of such); "
                "CheckResult<method, result type> in this diagnostic says which");
};
template <MethodName Method, class F>
struct CheckMethod {
  static_assert(MemberTraits<F>::kIsMethod,
                "VELMOR_IPC_ENDPOINT(Type, Methods...) lists a name that is not a public non-static member function "
                "of the type (no such member, a data member, a static member function, or an overloaded or "
                "template one, which cannot be published); CheckMethod<\"Type::name\", ...> in this diagnostic "
                "says which");
};
template <MethodName Method, class F>
requires MemberTraits<F>::kIsMethod struct CheckMethod<Method, F>
    : CheckParameters<Method, typename MemberTraits<F>::Params>, CheckResult<Method, typename MemberTraits<F>::Result> {
};

// Stands for a listed name that is no member function the registry can take
// the address of.
struct NotAMethod {};

template <class F>
struct MethodEntry {
  std::string_view name;
  F fn;
};
template <class F>
MethodEntry(const char*, F) -> MethodEntry<F>;

template <class Obj, class F>
PublishedMethod makeMethod(Obj* obj, const MethodEntry<F>& entry) {
  using Traits = MemberTraits<F>;
  using Params = typename Traits::Params;
  constexpr std::size_t kCount = std::tuple_size_v<Params>;
  PublishedMethod method;
  method.name = std::string(entry.name);
  // An unsupported parameter has already been reported where the method was
  // listed; building its invoker would only bury that message.
  if constexpr (Traits::kSupported) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      method.params = {ParamTraits<std::tuple_element_t<I, Params>>::kKind...};
      method.takesContext = Traits::kTakesContext;
      // The arguments were all accepted beforehand, so the order in which
      // they are taken does not matter.
      method.invoke = [obj, fn = entry.fn]([[maybe_unused]] const Context& ctx, std::vector<Value>& args) {
        if constexpr (Traits::kTakesContext) {
          return ResultTraits<typename Traits::Result>::Collect(
              (obj->*fn)(ctx, ParamTraits<std::tuple_element_t<I, Params>>::take(args[I])...));
        } else {
          return ResultTraits<typename Traits::Result>::Collect(
              (obj->*fn)(ParamTraits<std::tuple_element_t<I, Params>>::take(args[I])...));
        }
      };
    }
    (std::make_index_sequence<kCount>{});
  }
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
// &Type::method where that names one member function, else NotAMethod{}:
// the test is made on a template parameter, so a name that is no member
// fails only CheckMethod's assertion instead of the expression itself.
#define VELMOR_IPC_DETAIL_MEMBER(type, method)                \
  []<class VelmorIpcEndpoint>(VelmorIpcEndpoint*) {           \
    if constexpr (requires { &VelmorIpcEndpoint::method; }) { \
      return &VelmorIpcEndpoint::method;                      \
    } else {                                                  \
      return ::velmor::ipc::detail::NotAMethod{};             \
    }                                                         \
  }(static_cast<type*>(nullptr))
#define VELMOR_IPC_DETAIL_ENTRY(type, method) \
  , ::velmor::ipc::detail::MethodEntry { #method, VELMOR_IPC_DETAIL_MEMBER(type, method) }
#define VELMOR_IPC_DETAIL_CHECK(type, method)                                            \
  static_assert(::velmor::ipc::detail::IsPublishableName(#method),                       \
                "published method names must begin with an uppercase letter: " #method); \
  static_cast<void>(sizeof(                                                              \
      ::velmor::ipc::detail::CheckMethod<#type "::" #method, decltype(VELMOR_IPC_DETAIL_MEMBER(type, method))>));
