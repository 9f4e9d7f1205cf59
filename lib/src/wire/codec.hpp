// The line codec: one `Message` per line of compact JSON.
//
// Writing follows fixed rules (key order, number forms, escapes) that the
// peer relies on byte for byte; reading is lenient where JSON allows it
// (key case folding, repeated keys) and strict where the record needs it.
// All functions are pure and may run concurrently.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Bound of one line together with its LF, applied when reading.
inline constexpr std::size_t maxMessageLength = std::size_t{1} << 30;
// Deepest nesting of arrays and objects a line may hold, the message object
// itself counted as the first level.
inline constexpr std::size_t maxNestingDepth = 10000;

// Appends the JSON text of `msg` (without the LF) to `out`. Fails only for a
// NaN or infinite double; `out` then holds an unspecified prefix. Values of
// any depth are written without recursion; integers and byte strings (as
// Base64 text) may appear anywhere.
Error EncodeMessage(const Message& msg, std::string& out);
std::expected<std::string, Error> EncodeMessage(const Message& msg);
// The same bytes, but each element of `msg.Args` and `msg.Result` is
// released (left null) as soon as it has been written, so a large argument
// is not held twice, as value and as text.
Error EncodeMessageDraining(Message& msg, std::string& out);

// Decodes one line (without its LF) into a fresh message. JSON whitespace may
// surround the value and separate its tokens. On failure the error names
// what was wrong and the byte offset in `line` where it was found.
std::expected<Message, Error> DecodeMessage(std::string_view line);

// Appends the JSON text of one value, by the same rules as inside a message.
Error EncodeValue(const Value& value, std::string& out);

}  // namespace velmor::ipc
