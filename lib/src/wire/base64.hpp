// Standard Base64 (RFC 4648 alphabet, "=" padding), the one codec used for
// byte strings on the wire and in typed clients: the public Base64Encode and
// Base64Decode, and the forms that write into a caller's buffer. Pure
// functions, safe to call from any number of threads at once; they keep no
// reference to their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Length of the encoding of `size` bytes.
constexpr std::size_t Base64EncodedSize(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

// Writes exactly Base64EncodedSize(in.size()) characters to `out`.
void Base64EncodeInto(std::span<const std::uint8_t> in, char* out) noexcept;
// Appends the encoding of `in` to `out`.
void Base64Append(std::span<const std::uint8_t> in, std::string& out);

// Upper bound of the decoded size of `size` characters of text.
constexpr std::size_t Base64DecodedMaxSize(std::size_t size) noexcept { return size / 4 * 3; }

// Like Base64Decode (velmor/ipc/base64.hpp), into a caller's buffer of at least
// Base64DecodedMaxSize(text.size()) bytes; returns the number of bytes
// decoded. Any byte of that buffer may be overwritten, on failure too.
std::expected<std::size_t, Error> Base64DecodeInto(std::string_view text, std::uint8_t* out);

}  // namespace velmor::ipc
