#include "velmor/ipc/serialize.hpp"

#include <cmath>
#include <utility>

namespace velmor::ipc {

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
  // The range test comes first: converting a double outside the int64 range
  // to an integer is undefined. -2^63 is exact in a double, 2^63 is not in
  // range.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double d = *number;
  if (!(d >= -kTwoTo63 && d < kTwoTo63)) return arg;
  const auto i = static_cast<std::int64_t>(d);
  if (static_cast<double>(i) != d) return arg;
  return Value(i);
}

}  // namespace velmor::ipc
