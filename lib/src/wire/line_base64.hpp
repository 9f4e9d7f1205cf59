// Long Base64 strings of a line, decoded while the line arrives.
//
// Internal to wire/. A line of hundreds of MiB is mostly a few long strings:
// byte strings written as Base64 text. Reading the whole line first and then
// copying each string out and decoding it passes over the data three more
// times after its last byte has come in, on fresh memory each time. Instead
// the LineReader shows each growing line to a LineBase64Decoder, which
// follows the line's JSON string boundaries and decodes every long string
// that is Base64 so far into bytes of its own, a slice at a time as the text
// comes in. When the line is complete, the JSON reader takes those bytes in
// place of the text (DecodeMessage), and nothing is copied.
//
// Only a string that is canonical Base64 from end to end is kept: its bytes
// encode back to exactly its text, so whoever wants the text gets it back
// byte for byte (RestoreDecodedTexts). Anything else (an escape, a character
// outside the alphabet, padding before the end, padding bits that are not
// zero) drops the string, and it is read from the line as before. The line
// itself is never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// One string of a line: `quote` and `close` are the offsets of its opening
// and closing quotes, `bytes` what its text decodes to.
struct DecodedString {
  std::size_t quote = 0;
  std::size_t close = 0;
  Bytes bytes;
};

class LineBase64Decoder {
 public:
  // Strings shorter than this are left to the JSON reader: copying them is
  // cheap, and most lines hold none longer.
  static constexpr std::size_t kMinString = 256 * 1024;
  // Bytes decoded at a time on the way to their block.
  static constexpr std::size_t kSliceBytes = 48 * 1024;

  // Looks at `line[0, size)`, the bytes of the current line so far; each call
  // sees the same line, grown (it may have moved in memory), the last one the
  // whole line.
  void feed(const char* line, std::size_t size);
  // Whether it has seen the current line (strings of a line it never saw are
  // not decoded).
  bool active() const noexcept { return pos_ > 0; }
  // The strings of the completed line, in line order; starts a new line.
  std::vector<DecodedString> take();
  // Forgets the current line.
  void reset();

 private:
  // Decodes the string's text up to `end`: whole groups of four, all but the
  // last when the string goes on; to its end, padding and all, when `end` is
  // its closing quote. False when the text is not canonical Base64.
  bool decodeUpTo(const char* line, std::size_t end, bool closing);
  // Room for `more` bytes at the end of current_, grown geometrically.
  void reserveMore(std::size_t more);
  void endString(std::size_t close);
  void dropString();

  std::size_t pos_ = 0;  // bytes of the line looked at
  bool inString_ = false;
  bool escaped_ = false;        // the byte at pos_ is escaped
  bool candidate_ = false;      // the string so far is Base64
  std::size_t quote_ = 0;       // opening quote of the current string
  std::size_t decoded_ = 0;     // text decoded up to this offset
  std::size_t lastString_ = 0;  // bytes of the last string kept, on any line
  Bytes current_;
  std::vector<DecodedString> done_;
};

// What the head of a line says, as this library and its Node child write a
// message: {"type":T,"id":N, and for a call "method":"M" next. Absent when
// the line begins otherwise (any other order of keys): such a line is read
// the plain way.
struct LineHead {
  std::int64_t type = 0;
  std::int64_t id = 0;
  std::string_view method;  // a call's, when it comes next
};
std::optional<LineHead> ParseLineHead(std::string_view line) noexcept;

// Puts the text back in place of every string DecodeMessage took as bytes,
// anywhere in `value` (so a JSON reader's value holds no byte strings): the
// Base64 encoding of the bytes, which is the text that was on the line. The
// value at `keep`, if it is in `value`, is left as it is, for a consumer that
// wants bytes there.
void RestoreDecodedTexts(Value& value, const Value* keep = nullptr);
void RestoreDecodedTexts(Vals& vals, const Value* keep = nullptr);

}  // namespace velmor::ipc
