#include "remote_kind.hpp"

#include <cstddef>
#include <string>

namespace velmor::ipc {

namespace {

constexpr std::string_view kPanicked = "handle call panicked: ";

bool startsWith(std::string_view text, std::string_view prefix) noexcept { return text.starts_with(prefix); }

// Skips one or more decimal digits at the start of `text`; false when there
// are none.
bool skipDigits(std::string_view& text) noexcept {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return false;
  text.remove_prefix(n);
  return true;
}

// "<Endpoint.Method>: parameter <N> is <kind>, it wants <kind>", as both
// dispatchers word a refused argument, or "argument <N> is <kind>, parameter
// wants <kind>", as peers of earlier releases do. A method that throws may
// say anything after the prefix; only these shapes mean the method never ran.
bool isArgumentRefusal(std::string_view why) noexcept {
  if (startsWith(why, "argument ")) {
    why.remove_prefix(9);
    return skipDigits(why) && startsWith(why, " is ") && why.find(", parameter wants ") != std::string_view::npos;
  }
  const std::size_t at = why.find(": parameter ");
  if (at == 0 || at == std::string_view::npos) return false;
  why.remove_prefix(at + 12);
  return skipDigits(why) && startsWith(why, " is ") && why.find(", it wants ") != std::string_view::npos;
}

}  // namespace

Error::Kind RemoteKindOf(std::string_view errorText) noexcept {
  if (startsWith(errorText, "find method: method not found: ") ||
      startsWith(errorText, "find method: endpoint not found: ") ||
      startsWith(errorText, "find method: invalid method: ")) {
    return Error::Kind::MethodNotFound;
  }
  if (startsWith(errorText, "args count mismatch: expected ")) return Error::Kind::BadArguments;
  if (startsWith(errorText, kPanicked) && isArgumentRefusal(errorText.substr(kPanicked.size()))) {
    return Error::Kind::BadArguments;
  }
  return Error::Kind::MethodFailed;
}

Error RemoteFailure(std::string_view errorText) {
  std::string message;
  message.reserve(14 + errorText.size());
  message.append("remote error: ").append(errorText);
  return Error::Remote(std::move(message), RemoteKindOf(errorText));
}

}  // namespace velmor::ipc
