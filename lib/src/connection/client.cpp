/*
 * Carries a per-thread request for a first result as bytes from a scope to the call started in it,
 * and holds the error texts, number narrowing and Base64 decoding used on results.
 */
#include "velmor/ipc/client.hpp"

#include <utility>

#include "wire/base64.hpp"

namespace velmor::ipc::detail {
namespace {
thread_local bool tBytesFirstResult = false;
}  // namespace

BytesFirstResult::BytesFirstResult() noexcept : outer_(tBytesFirstResult) { tBytesFirstResult = true; }
// Also drops a request no call took, as when startCall fails because nothing is connected.
BytesFirstResult::~BytesFirstResult() { tBytesFirstResult = outer_; }
// Reading clears the flag, so one request serves one call.
bool BytesFirstResult::take() noexcept { return std::exchange(tBytesFirstResult, false); }

Error unexpectedResult(std::string_view method, std::string_view why) {
  return Error::New("call to " + std::string(method) + ": unexpected result: " + std::string(why));
}

Error unexpectedKind(std::string_view method, std::string_view want, const Value& got) {
  return unexpectedResult(method, "want " + std::string(want) + ", got " + std::string(KindName(got.kind())));
}

std::int64_t truncateToInt64(double number) noexcept {
  // Clamp first: converting a double outside the int64 range is undefined.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // 2^63 itself does not fit, hence >=; -2^63 is exactly INT64_MIN and may be cast, hence <. The
  // cast drops fractions: -2.9 gives -2.
  if (number >= kTwoTo63) return INT64_MAX;
  if (number < -kTwoTo63) return INT64_MIN;
  if (number != number) return 0;  // NaN never arrives from the wire
  return static_cast<std::int64_t>(number);
}

std::expected<Bytes, Error> decodeBlobResult(std::string_view method, const std::string& text) {
  auto bytes = Base64Decode(text);
  if (!bytes) {
    return std::unexpected(
        Error::Wrap("call to " + std::string(method) + ": error decoding blob", std::move(bytes.error())));
  }
  return std::move(*bytes);
}

}  // namespace velmor::ipc::detail
