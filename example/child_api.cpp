#include "child_api.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/ipc/base64.hpp"

namespace cpp_child {

using velmor::ipc::Bytes;
using velmor::ipc::Error;
using velmor::ipc::Value;

namespace {

// A number as JavaScript writes it: the shortest digits that read back to
// the same double, in plain notation for 1e-6 <= |x| < 1e21, else as
// "<digits>e<sign><exponent>". (The Node child's error texts hold numbers
// written so.)
std::string jsNumber(double x) {
  if (x == 0) return "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  const int count = static_cast<int>(digits.size());
  if (exponent >= 21 || exponent < -6) {
    std::string out = sign + digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  if (exponent + 1 >= count) return sign + digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
         digits.substr(static_cast<std::size_t>(exponent + 1));
}

// What the Node child names a value's kind in its error texts.
std::string kindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "number " + std::to_string(*v.ifInt());
    case Value::Kind::Double:
      return "number " + jsNumber(*v.ifDouble());
    case Value::Kind::Text:
      return "string";
    case Value::Kind::List:
      return "array";
    default:
      return "object";
  }
}

double requireInteger(std::string_view method, std::string_view param, const Value& v) {
  const double* d = v.ifDouble();
  if (d == nullptr || !std::isfinite(*d) || std::trunc(*d) != *d) {
    throw std::invalid_argument(std::string(method) + ": parameter " + std::string(param) +
                                " must be an integer, got " + kindOf(v));
  }
  return *d;
}

// Standard Base64 with = padding and nothing else in it, or nothing. The
// library's decoder also skips CR and LF, which the Node child refuses; a
// text holding them decodes to fewer bytes than its length promises (each
// whole group of them costs three bytes, more than padding can explain), so
// that one comparison makes it strict without another pass over the text.
std::optional<Bytes> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  auto bytes = velmor::ipc::Base64Decode(text);
  if (!bytes || bytes->size() != text.size() / 4 * 3 - padding) return std::nullopt;
  return std::move(*bytes);
}

// The data of a blob object {"d": ..., "t": "blob"}, exactly those two
// keys: its Base64 text, or the bytes themselves (as an in-process caller
// passes them, and as the library hands over a long one it decoded while
// the call arrived); neither for anything else.
struct BlobData {
  const std::string* text = nullptr;
  Bytes* bytes = nullptr;
};
BlobData blobData(Value& v) {
  auto* object = v.ifObject();
  if (object == nullptr || !object->has_value() || (*object)->size() != 2) return {};
  auto& entries = **object;
  const auto t = entries.find("t");
  const auto d = entries.find("d");
  if (t == entries.end() || d == entries.end()) return {};
  const std::string* tag = t->second.ifText();
  if (tag == nullptr || *tag != "blob") return {};
  if (auto* bytes = d->second.ifBytes(); bytes != nullptr && bytes->has_value()) return {nullptr, &**bytes};
  return {d->second.ifText(), nullptr};
}

[[noreturn]] void refuseBytes(std::string_view method, std::string_view param, const Value& v) {
  throw std::invalid_argument(std::string(method) + ": parameter " + std::string(param) +
                              " must be a byte string (blob object), got " + kindOf(v));
}

Bytes requireBytes(std::string_view method, std::string_view param, Value& v) {
  const BlobData data = blobData(v);
  if (data.bytes != nullptr) return std::move(*data.bytes);
  if (data.text != nullptr) {
    if (auto bytes = decodeBase64Strict(*data.text)) return std::move(*bytes);
  }
  refuseBytes(method, param, v);
}

// How many bytes strict Base64 `text` decodes to, were it valid.
std::size_t strictDecodedSize(std::string_view text) {
  if (text.size() % 4 != 0) return 0;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return text.size() / 4 * 3 - padding;
}

// XORs the bytes strict Base64 `text` carries into `out`, which is exactly
// as long as they are, a slice at a time: the second operand never needs a
// buffer of its own, which for a large one would be fresh pages to fault in
// and one more pass over memory. Every slice but the last is whole groups
// without padding, so it must decode to exactly three bytes per four
// characters; the last is checked as a whole text is. False when `text` is
// not strict Base64, with `out` partly changed.
bool xorBase64Into(std::string_view text, Bytes& out) {
  constexpr std::size_t kSliceText = 64 * 1024;  // a multiple of 4
  std::size_t o = 0;
  for (std::size_t at = 0; at < text.size(); at += kSliceText) {
    const std::string_view slice = text.substr(at, kSliceText);
    const bool last = at + kSliceText >= text.size();
    std::optional<Bytes> bytes;
    if (last) {
      bytes = decodeBase64Strict(slice);
    } else if (auto decoded = velmor::ipc::Base64Decode(slice); decoded && decoded->size() == slice.size() / 4 * 3) {
      bytes = std::move(*decoded);
    }
    if (!bytes || bytes->size() > out.size() - o) return false;
    for (std::size_t i = 0; i < bytes->size(); ++i) out[o + i] ^= (*bytes)[i];
    o += bytes->size();
  }
  return o == out.size();
}

}  // namespace

std::tuple<Value, Error> TsIpcApi::Div(Value a, Value b) const {
  const double x = requireInteger("Div", "a", a);
  const double y = requireInteger("Div", "b", b);
  if (y == 0) return {Value(0), Error::New("zero division")};
  // The quotient of the two doubles, as the Node child computes it; + 0.0
  // turns -0 (from -1 / 5) into 0.
  return {Value(std::trunc(x / y) + 0.0), Error()};
}

std::tuple<Value, Error> TsIpcApi::XorData(Value data1, Value data2) const {
  Bytes d1 = requireBytes("XorData", "data1", data1);
  // The usual case, two equally long non-empty operands, XORs the second in
  // as it is (its bytes, or its text as it is decoded); anything else
  // decodes it whole, so that each answer and error stays what it is.
  if (const BlobData data = blobData(data2); !d1.empty()) {
    if (data.bytes != nullptr && data.bytes->size() == d1.size()) {
      const Bytes& d2 = *data.bytes;
      for (std::size_t i = 0; i < d1.size(); ++i) d1[i] ^= d2[i];
      return {Value(std::move(d1)), Error()};
    }
    if (data.text != nullptr && strictDecodedSize(*data.text) == d1.size()) {
      if (!xorBase64Into(*data.text, d1)) refuseBytes("XorData", "data2", data2);
      return {Value(std::move(d1)), Error()};
    }
  }
  const Bytes d2 = requireBytes("XorData", "data2", data2);
  if (d1.empty() || d2.empty()) return {Value(), Error::New("empty input data")};
  if (d1.size() != d2.size()) return {Value(), Error::New("input data length mismatch")};
  for (std::size_t i = 0; i < d1.size(); ++i) d1[i] ^= d2[i];
  return {Value(std::move(d1)), Error()};
}

}  // namespace cpp_child
