// Standard Base64 (RFC 4648 alphabet, "=" padding): the codec the library
// uses for byte strings on the wire, for endpoints that read Base64 text
// themselves (a `Value` parameter holding a blob object, say). Pure
// functions, safe to call from any number of threads at once; they keep no
// reference to their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

VELMOR_IPC_EXPORT std::string Base64Encode(std::span<const std::uint8_t> in);

// Decodes standard Base64 with "=" padding. CR and LF are skipped anywhere;
// any other character outside the alphabet, missing or wrong padding, or text
// after the padding fails with an error naming the offending position in
// `text` (skipped CR and LF counted), "illegal base64 data at input byte N":
// the offending character, or the text's length when the text ends inside a
// group or inside its padding ("QQ" and "QQ=" fail at 2 and 3). Leftover bits
// of the last group need not be zero ("QR==" decodes to "A").
VELMOR_IPC_EXPORT std::expected<Bytes, Error> Base64Decode(std::string_view text);

}  // namespace velmor::ipc
