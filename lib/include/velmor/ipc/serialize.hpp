// Value conversions at the boundary of a call.
//
// `serialize` prepares each top-level argument of an outgoing call;
// `ConvType` adapts each argument of an incoming call to the kind of the
// parameter it is bound to. Both are pure, never fail, and may run
// concurrently. `detail::ToValue` turns the C++ values a caller passes (the
// arguments of `Call(method, args...)`, the results of a published method)
// into `Value`s; the README's type table says what each becomes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// The kind of a published method's parameter, derived from its C++ type.
enum class ParamKind : std::uint8_t {
  Int,     // std::int64_t
  Double,  // double
  Bool,    // bool
  Text,    // std::string
  Bytes,   // Bytes
  List,    // Value::List
  Object,  // Value::Object
  Any,     // Value: any kind but null
  Blob,    // Blob: a blob object {"d": <Base64 text>, "t": "blob"}, or a byte string
};

VELMOR_IPC_EXPORT std::string_view ParamKindName(ParamKind kind) noexcept;

// A byte string (absent, empty or not) becomes the blob object
// {"d": <its bytes, written as standard Base64 text>, "t": "blob"}; an absent
// byte string gives the same object as an empty one. The "d" entry keeps the
// bytes themselves: the writer emits a byte string as its Base64 text, so the
// line is the same as with a text entry, without an intermediate copy. Every
// other value is returned unchanged.
VELMOR_IPC_EXPORT Value serialize(Value value);

// An integer parameter given a number that is whole and within the signed
// 64-bit range receives it as an integer (-0.0 gives 0; 2^63 stays a number,
// -2^63 becomes an integer). Every other argument is returned unchanged
// (blob objects too: a Blob parameter decodes its argument when the call is
// dispatched, where a malformed one can still be refused).
VELMOR_IPC_EXPORT Value ConvType(ParamKind param, Value::Kind argKind, Value arg);

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsTextMap = false;
template <class T, class C, class A>
inline constexpr bool kIsTextMap<std::map<std::string, T, C, A>> = true;
template <class T>
inline constexpr bool kIsByteSpan = false;
template <std::size_t N>
inline constexpr bool kIsByteSpan<std::span<const std::uint8_t, N>> = true;
template <std::size_t N>
inline constexpr bool kIsByteSpan<std::span<std::uint8_t, N>> = true;

// A 64-bit unsigned integer, too wide for Value's own constructor: sent as the
// integer when it fits in int64, refused otherwise.
template <class D>
constexpr bool IsWideUnsigned() {
  if constexpr (std::unsigned_integral<D> && !std::same_as<D, bool>) {
    return sizeof(D) == sizeof(std::uint64_t);  // not a 128-bit extension type
  } else {
    return false;
  }
}
template <class D>
inline constexpr bool kIsWideUnsigned = IsWideUnsigned<D>();

// Whether a value of type D (decayed) becomes a Value by Value's own
// constructor. An optional is left to ToValue (absent is null for every T,
// where Value's own constructor would make an absent byte string of an
// optional<Bytes>), and a pointer other than a C string would become a
// boolean.
template <class D>
constexpr bool SendsDirectly() {
  if constexpr (std::is_void_v<D> || kIsOptional<D> || kIsWideUnsigned<D>) {
    return false;
  } else if constexpr (std::is_pointer_v<D>) {
    return std::same_as<D, const char*> || std::same_as<D, char*>;
  } else {
    return std::constructible_from<Value, D>;
  }
}

// Whether ToValue takes a value of type D (decayed).
template <class D>
constexpr bool IsSendable() {
  if constexpr (SendsDirectly<D>() || kIsWideUnsigned<D> || kIsByteSpan<D>) {
    return true;
  } else if constexpr (kIsOptional<D>) {
    return IsSendable<std::decay_t<typename D::value_type>>();
  } else if constexpr (kIsVector<D>) {
    return IsSendable<std::decay_t<typename D::value_type>>();
  } else if constexpr (kIsTextMap<D>) {
    return IsSendable<std::decay_t<typename D::mapped_type>>();
  } else {
    return false;
  }
}

template <class T>
concept Sendable = IsSendable<std::decay_t<T>>();

// Converts one value a caller sends. It fails only for an unsigned integer
// above the int64 range, with the path to it and what is wrong, as in
// "[2] is 18446744073709551615, above the int64 range" (empty path at the
// top); the caller puts "argument N" or "result N" in front.
template <Sendable T>
std::expected<Value, std::string> ToValue(T&& v) {
  using D = std::decay_t<T>;
  // Elements are moved out of a container given as an rvalue.
  auto element = [](auto& e) -> decltype(auto) {
    if constexpr (std::is_lvalue_reference_v<T>) {
      return static_cast<const std::remove_cvref_t<decltype(e)>&>(e);
    } else {
      return std::move(e);
    }
  };
  if constexpr (SendsDirectly<D>()) {
    return Value(std::forward<T>(v));
  } else if constexpr (kIsWideUnsigned<D>) {
    if (v > static_cast<D>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(" is " + std::to_string(v) + ", above the int64 range");
    }
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (kIsByteSpan<D>) {
    return Value(Bytes(v.begin(), v.end()));
  } else if constexpr (kIsOptional<D>) {
    if (!v.has_value()) return Value();
    return ToValue(element(*v));
  } else if constexpr (kIsVector<D>) {
    Value::List list;
    list.reserve(v.size());
    std::size_t index = 0;
    for (auto&& e : v) {
      std::expected<Value, std::string> item;
      if constexpr (std::same_as<typename D::value_type, bool>) {
        item = Value(static_cast<bool>(e));
      } else {
        item = ToValue(element(e));
      }
      if (!item) return std::unexpected("[" + std::to_string(index) + "]" + std::move(item.error()));
      list.push_back(std::move(*item));
      ++index;
    }
    return Value(std::move(list));
  } else {
    static_assert(kIsTextMap<D>);
    Value::Object object;
    for (auto&& [key, e] : v) {
      auto item = ToValue(element(e));
      if (!item) return std::unexpected("[\"" + key + "\"]" + std::move(item.error()));
      object.emplace_hint(object.end(), key, std::move(*item));
    }
    return Value(std::move(object));
  }
}

// Appends `v` to `out`; on failure leaves `out` as it was and puts ToValue's
// text into `why`. Values Value's own constructor takes go in unchanged.
template <Sendable T>
bool AppendValue(std::vector<Value>& out, T&& v, std::string& why) {
  if constexpr (SendsDirectly<std::decay_t<T>>()) {
    out.emplace_back(std::forward<T>(v));
  } else {
    auto value = ToValue(std::forward<T>(v));
    if (!value) {
      why = std::move(value.error());
      return false;
    }
    out.push_back(std::move(*value));
  }
  return true;
}

}  // namespace detail

}  // namespace velmor::ipc
