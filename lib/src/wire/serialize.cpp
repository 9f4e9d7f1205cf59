#include "velmor/ipc/serialize.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/arguments.hpp"
#include "wire/base64.hpp"

namespace velmor::ipc {

namespace {

// The integer a number stands for when it is whole and within the signed
// 64-bit range: -0.0 gives 0, 2^63 gives none, -2^63 gives itself.
std::optional<std::int64_t> wholeNumber(double d) {
  // The range test comes first: converting a double outside the int64 range
  // to an integer is undefined. -2^63 is exact in a double, 2^63 is not in
  // range.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!(d >= -kTwoTo63 && d < kTwoTo63)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(d);
  if (static_cast<double>(i) != d) return std::nullopt;
  return i;
}

// "parameter <index + 1> is <what>, it wants <kind name>": positions are
// counted from 1, as people count a method's parameters.
std::unexpected<std::string> refuseAs(std::size_t index, std::string_view what, ParamKind want) {
  const std::string position = std::to_string(index + 1);
  const std::string_view wants = ParamKindName(want);
  std::string text;
  text.reserve(32 + position.size() + what.size() + wants.size());
  text.append("parameter ").append(position).append(" is ").append(what).append(", it wants ").append(wants);
  return std::unexpected(std::move(text));
}
std::unexpected<std::string> refuse(std::size_t index, const Value& got, ParamKind want) {
  return refuseAs(index, KindName(got.kind()), want);
}

// A blob object has exactly the entries serialize gives it: "t" the text
// "blob", and "d" the bytes as standard Base64 text (or, when the object was
// made in this process and never written, the byte string itself). Anything
// else is refused rather than guessed at, as the other side does.
std::expected<Value, std::string> acceptBlob(std::size_t index, Value arg) {
  if (auto* bytes = arg.ifBytes()) return bytes->has_value() ? std::move(arg) : Value(Bytes{});
  auto* object = arg.ifObject();
  if (object == nullptr || !object->has_value()) return refuse(index, arg, ParamKind::Blob);
  Value::Object& entries = **object;
  const auto data = entries.find("d");
  const auto tag = entries.find("t");
  if (entries.size() != 2 || data == entries.end() || tag == entries.end()) {
    return refuseAs(index, R"(object without exactly the keys "d" and "t")", ParamKind::Blob);
  }
  if (const std::string* t = tag->second.ifText(); t == nullptr || *t != "blob") {
    return refuseAs(index, R"(object whose "t" is not "blob")", ParamKind::Blob);
  }
  if (auto* raw = data->second.ifBytes()) return raw->has_value() ? Value(std::move(**raw)) : Value(Bytes{});
  const std::string* text = data->second.ifText();
  if (text == nullptr) return refuseAs(index, R"(object whose "d" is not text)", ParamKind::Blob);
  auto decoded = Base64Decode(*text);
  if (!decoded) {
    return refuseAs(index, R"(blob whose "d" is not Base64 ()" + decoded.error().message() + ")", ParamKind::Blob);
  }
  return Value(std::move(*decoded));
}

}  // namespace

std::string_view ParamKindName(ParamKind kind) noexcept {
  switch (kind) {
    case ParamKind::Int:
      return "integer";
    case ParamKind::Double:
      return "number";
    case ParamKind::Bool:
      return "boolean";
    case ParamKind::Text:
      return "text";
    case ParamKind::Bytes:
      return "byte string";
    case ParamKind::List:
      return "list";
    case ParamKind::Object:
      return "object";
    case ParamKind::Any:
      return "any value but null";
    case ParamKind::Blob:
      return "blob";
  }
  return "unknown";
}

Value serialize(Value value) {
  auto* bytes = value.ifBytes();
  if (bytes == nullptr) return value;
  Value::Object blob;
  blob.emplace("d", Value(bytes->has_value() ? std::move(**bytes) : Bytes{}));
  blob.emplace("t", Value("blob"));
  return Value(std::move(blob));
}

Value ConvType(ParamKind param, Value::Kind argKind, Value arg) {
  if (param != ParamKind::Int || argKind != Value::Kind::Double) return arg;
  const double* number = arg.ifDouble();
  if (number == nullptr) return arg;
  if (auto i = wholeNumber(*number)) return Value(*i);
  return arg;
}

std::expected<Value, std::string> AcceptArgument(ParamKind param, std::size_t index, Value arg) {
  // Each case applies ConvType's rule where it has one and tests the kind
  // once; a byte string, list or object must also be present, except that
  // an absent byte string counts as empty.
  switch (param) {
    case ParamKind::Int:
      if (arg.ifInt() != nullptr) return arg;
      if (const double* number = arg.ifDouble()) {
        if (auto i = wholeNumber(*number)) return Value(*i);
      }
      break;
    case ParamKind::Double:
      if (arg.ifDouble() != nullptr) return arg;
      break;
    case ParamKind::Bool:
      if (arg.ifBool() != nullptr) return arg;
      break;
    case ParamKind::Text:
      if (arg.ifText() != nullptr) return arg;
      break;
    case ParamKind::Bytes:
      if (const auto* bytes = arg.ifBytes()) return bytes->has_value() ? std::move(arg) : Value(Bytes{});
      break;
    case ParamKind::List:
      if (const auto* list = arg.ifList(); list != nullptr && list->has_value()) return arg;
      break;
    case ParamKind::Object:
      if (const auto* object = arg.ifObject(); object != nullptr && object->has_value()) return arg;
      break;
    case ParamKind::Any:
      if (!arg.isNull()) return arg;
      break;
    case ParamKind::Blob:
      return acceptBlob(index, std::move(arg));
  }
  return refuse(index, arg, param);
}

}  // namespace velmor::ipc
