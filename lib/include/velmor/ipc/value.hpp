// Dynamic values and the wire record.
//
// `Value` is one dynamic value: null, boolean, signed 64-bit integer, double,
// UTF-8 text, byte string, list or object. A byte string, a list and an object
// each have an absent state distinct from empty (absent is written as JSON
// null, empty as "", [] or {}). Values nest up to 10000 levels on the wire;
// destroying a deeply nested value never recurses on the native stack.
//
// `Value` is a regular value type: not synchronised, safe to use from several
// threads only when none of them modifies it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/ipc/export.hpp"

namespace velmor::ipc {

using Bytes = std::vector<std::uint8_t>;

class VELMOR_IPC_EXPORT Value {
 public:
  using List = std::vector<Value>;
  // Keys compare as unsigned bytes, so iteration is in ascending byte order.
  using Object = std::map<std::string, Value, std::less<>>;

  // The order matches the alternatives of the storage variant.
  enum class Kind : std::uint8_t { Null, Bool, Int, Double, Text, Bytes, List, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) Value(T i)
  noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : data_(d) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Bytes b) noexcept : data_(std::optional<Bytes>(std::move(b))) {}
  Value(std::optional<Bytes> b) noexcept : data_(std::move(b)) {}
  Value(List l) noexcept : data_(std::optional<List>(std::move(l))) {}
  Value(std::optional<List> l) noexcept : data_(std::move(l)) {}
  Value(Object o) noexcept : data_(std::optional<Object>(std::move(o))) {}
  Value(std::optional<Object> o) noexcept : data_(std::move(o)) {}

  static Value AbsentBytes() { return Value(std::optional<Bytes>()); }
  static Value AbsentList() { return Value(std::optional<List>()); }
  static Value AbsentObject() { return Value(std::optional<Object>()); }

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool isNull() const noexcept { return kind() == Kind::Null; }

  // Typed access: nullptr when the value is of another kind.
  const bool* ifBool() const noexcept { return std::get_if<bool>(&data_); }
  const std::int64_t* ifInt() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const double* ifDouble() const noexcept { return std::get_if<double>(&data_); }
  const std::string* ifText() const noexcept { return std::get_if<std::string>(&data_); }
  const std::optional<Bytes>* ifBytes() const noexcept { return std::get_if<std::optional<Bytes>>(&data_); }
  const std::optional<List>* ifList() const noexcept { return std::get_if<std::optional<List>>(&data_); }
  const std::optional<Object>* ifObject() const noexcept { return std::get_if<std::optional<Object>>(&data_); }
  std::string* ifText() noexcept { return std::get_if<std::string>(&data_); }
  std::optional<Bytes>* ifBytes() noexcept { return std::get_if<std::optional<Bytes>>(&data_); }
  std::optional<List>* ifList() noexcept { return std::get_if<std::optional<List>>(&data_); }
  std::optional<Object>* ifObject() noexcept { return std::get_if<std::optional<Object>>(&data_); }

  // Deep equality, without native recursion however deep the values nest.
  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::optional<Bytes>,
                               std::optional<List>, std::optional<Object>>;
  // Moves every list or object nested in this value into a flat work list and
  // frees them one by one, so depth never becomes native recursion.
  void destroyNestedIteratively() noexcept;
  Storage data_;
};

// The name of a kind as used in error descriptions: "null", "boolean",
// "integer", "number", "text", "byte string", "list", "object".
VELMOR_IPC_EXPORT std::string_view KindName(Value::Kind kind) noexcept;

// An ordered list of values, with an absent state distinct from empty.
using Vals = std::optional<std::vector<Value>>;

// A message's kind. Values other than the two below decode without
// complaint and are ignored by the dispatcher.
using MsgType = std::int64_t;
inline constexpr MsgType MsgCall = 1;
inline constexpr MsgType MsgResponse = 2;
// A caller gave up on call `Id` ("error" says why: "context canceled" or
// "context deadline exceeded"); a peer that does not know it ignores it.
inline constexpr MsgType MsgCancel = 3;

// The wire record; fields in wire order.
struct Message {
  MsgType Type = 0;
  std::int64_t Id = 0;
  std::string Method;  // "Endpoint.Method" in a call; empty in a response
  Vals Args;           // arguments of a call; absent in a response
  Vals Result;         // results of a response; absent in a call
  std::string Error;   // empty means success
  bool operator==(const Message&) const = default;
};

}  // namespace velmor::ipc
