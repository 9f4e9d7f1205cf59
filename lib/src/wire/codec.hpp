// The line codec: one `Message` per line of compact JSON.
//
// Writing follows fixed rules (key order, number forms, escapes) that the
// peer relies on byte for byte; reading is lenient where JSON allows it
// (key case folding, repeated keys) and strict where the record needs it.
// All functions are pure and may run concurrently.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Bound of one line together with its LF, applied when reading.
inline constexpr std::size_t kMaxMessageLength = std::size_t{1} << 30;
// Deepest nesting of arrays and objects a line may hold, the message object
// itself counted as the first level.
inline constexpr std::size_t kMaxNestingDepth = 10000;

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

// Takes one piece of a line being written; `last` for the piece that ends
// with the LF. Returns false to stop the writing.
using PieceSink = std::function<bool(std::string_view piece, bool last)>;

// The same bytes as EncodeMessageDraining, LF included, handed to `sink` in
// pieces of about `pieceBytes` (a piece may run over by one small value),
// so the line never has to be in memory whole and its first piece can go
// out while the rest is encoded. Fails as EncodeMessage does, but after
// pieces may already have gone out: check EncodesWithoutFailure first when
// a half-sent line matters. `stopped` tells whether the sink refused a
// piece (writing then ends there).
Error EncodeLineInPieces(Message& msg, std::size_t pieceBytes, const PieceSink& sink, bool& stopped);
// Whether values encode for sure: they hold no NaN or infinite double.
bool EncodesWithoutFailure(const Vals& vals);
// Bytes of text and byte strings directly in `vals`, or one level down in
// an object (a blob {"d": bytes, "t": "blob"}): enough to tell a message
// that carries a large payload; deeper ones are not counted.
std::size_t PayloadBytesHint(const Vals& vals);

struct DecodedString;

// Decodes one line (without its LF) into a fresh message. JSON whitespace may
// surround the value and separate its tokens. On failure the error names
// what was wrong and the byte offset in `line` where it was found.
// `decoded` are the line's long strings already decoded from Base64 as the
// line came in (LineReader::TakeDecodedStrings): each one that is an
// argument or result value, or inside one, becomes a byte string holding
// those bytes (moved out), in place of a text; no other value is ever a
// byte string. RestoreDecodedTexts turns them back into their texts.
std::expected<Message, Error> DecodeMessage(std::string_view line, std::span<DecodedString> decoded = {});

// Appends the JSON text of one value, by the same rules as inside a message.
Error EncodeValue(const Value& value, std::string& out);
// Appends `text` as a JSON string, quotes included, escaped as the writer
// escapes every text (bytes that are not UTF-8 become U+FFFD).
void AppendJsonString(std::string_view text, std::string& out);
// Whether `text` is well-formed UTF-8 (RFC 3629): such a text comes back
// from its JSON string byte for byte.
bool IsUtf8(std::string_view text) noexcept;

}  // namespace velmor::ipc
