// The JSON reader under the line codec: a lexer and a value reader.
//
// One pass over the line with an explicit stack (no recursion, so nesting
// costs heap rather than native stack), strict RFC 8259 grammar, numbers as
// correctly rounded doubles, and U+FFFD for anything that is not UTF-8 or is
// a lone surrogate. A value is either built or skipped (checked for grammar
// and nesting only). Errors name what was wrong and the byte offset.
//
// Internal to wire/: the message decoder (message_decode.cpp) derives from
// JsonReader and adds the record rules. One reader reads one line on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"
#include "wire/codec.hpp"
#include "wire/line_base64.hpp"

namespace velmor::ipc {

class JsonReader {
 public:
  explicit JsonReader(std::string_view line) noexcept
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

  Error takeError() noexcept { return std::move(error_); }
  // Strings of the line already decoded as Base64 (see DecodeMessage), in
  // line order: parseValue takes each as a byte string.
  void useDecodedStrings(std::span<DecodedString> decoded) noexcept { decoded_ = decoded; }

 protected:
  // What the number scanner learned about one numeric literal.
  struct NumberToken {
    const char* start;
    const char* end;
    bool negative = false;
    bool integer = true;              // no fraction and no exponent
    std::uint64_t mantissa = 0;       // all digits, valid when digits <= 19
    std::int64_t digits = 0;          // digits before and after the point
    std::int64_t intSignificant = 0;  // integer digits, 0 when the integer part is "0"
    std::int64_t fracDigits = 0;
    std::int64_t fracLeadingZeros = 0;
    std::int64_t exponent = 0;  // explicit exponent, clamped to +-kExponentClamp
  };

  static constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

  // --- failures -------------------------------------------------------------
  std::size_t offset(const char* at) const noexcept { return static_cast<std::size_t>(at - begin_); }
  // "<what> at offset N<rest>"
  bool failAt(const char* at, std::string_view what, std::string_view rest = {}) {
    std::string message(what);
    message += " at offset ";
    message += std::to_string(offset(at));
    message += rest;
    error_ = Error::New(std::move(message));
    return false;
  }
  // The byte at p_ (or the end of the line) is not what the grammar allows.
  bool failExpected(std::string_view expected) {
    std::string what;
    if (p_ == end_) {
      what = "unexpected end of line";
    } else {
      what = "invalid character " + describeByte(*p_);
    }
    what += " at offset ";
    what += std::to_string(offset(p_));
    what += ", expected ";
    what += expected;
    error_ = Error::New(std::move(what));
    return false;
  }
  static std::string describeByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
  }
  // The JSON type a value starting with c has, for type mismatch messages.
  static std::string_view kindAt(char c) noexcept {
    switch (c) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }
  static bool startsValue(char c) noexcept {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || isDigit(c);
  }

  // --- lexing ---------------------------------------------------------------
  // Consumes the literal text if the line continues with it. The length is a
  // constant, so the comparison compiles to a few loads.
  template <std::size_t N>
  bool consumeIf(const char (&text)[N]) noexcept {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
    p_ += n;
    return true;
  }
  void skipSpace() noexcept {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  template <std::size_t N>
  bool consumeLiteral(const char (&literal)[N]) {
    if (consumeIf(literal)) return true;
    const std::string_view word(literal, N - 1);
    // Point at the first byte that differs.
    const char* at = p_;
    for (char w : word) {
      if (at == end_ || *at != w) break;
      ++at;
    }
    p_ = at;
    return failExpected(std::string("literal ") + std::string(word));
  }
  // Strings decode into a std::string, or into DiscardText to be checked
  // for grammar only. Defined in json_reader.cpp, which instantiates the
  // std::string form for the decoder.
  template <typename Text>
  bool parseString(Text& out);
  bool scanNumber(NumberToken& t);
  bool toDouble(const NumberToken& t, double& out);

  // --- values ---------------------------------------------------------------
  // The value at p_ (after whitespace) into out; `depth` is the nesting level
  // of the container that holds it.
  bool parseValue(Value& out, std::size_t depth);
  // The same, for a value whose content is ignored: grammar and nesting are
  // checked the same way, nothing is built and numbers are not converted (so
  // one too large for a double is no error there).
  bool skipValue(std::size_t depth);
  bool failTooDeep() { return failAt(p_, "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"); }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Error error_;

 private:
  struct Frame {
    bool isObject = false;
    Value::List list;
    Value::Object object;
    std::string key;
  };

  template <typename Text>
  bool parseStringSlow(Text& out, const char* opening);
  template <typename Text>
  bool parseEscape(Text& out);
  // What a skipped value is read into: nothing. A Value to skip into would
  // cost a construction and an out-of-line destructor call per skipped
  // value, about as much as stepping over a short string.
  struct NoValue {};
  template <bool kBuild>
  using Slot = std::conditional_t<kBuild, Value, NoValue>;
  // parseValue (kBuild) and skipValue (!kBuild) in one.
  template <bool kBuild>
  bool readValue(Slot<kBuild>& out, std::size_t depth);
  // readValue's container loop. Out of line so that a lone scalar, most of
  // what gets skipped, does not pay for the loop's register saves and frame.
  template <bool kBuild>
  [[gnu::noinline]] bool readNested(Slot<kBuild>& out, std::size_t depth);
  // Inlined into the loop: a call per element or key costs as much as
  // stepping over a short one.
  template <bool kBuild>
  [[gnu::always_inline]] inline bool readScalar(Slot<kBuild>& out);
  template <typename Text>
  [[gnu::always_inline]] inline bool readMemberKey(Text& key, std::string_view expected);

  // The decoded string whose opening quote is at p_, if any.
  DecodedString* decodedAt() noexcept;

  std::span<DecodedString> decoded_;
  std::size_t nextDecoded_ = 0;
  // The containers open in readValue, [0, open) of either vector; the rest
  // are kept for reuse. Building keeps each one's contents in a Frame;
  // skipping needs only to know whether it is an object.
  std::vector<Frame> frames_;
  std::vector<char> skipObjects_;
};

}  // namespace velmor::ipc
