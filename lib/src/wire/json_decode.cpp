// The JSON reader of the line codec.
//
// One pass over the line with an explicit stack (no recursion, so nesting
// costs heap rather than native stack), strict RFC 8259 grammar, and the
// record rules on top: case-folded keys, integer-only "type"/"id", typed
// fields, a nesting limit counted from the message object, numbers as
// correctly rounded doubles, and U+FFFD for anything that is not UTF-8 or is
// a lone surrogate.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "wire/codec.hpp"
#include "wire/json_scan.hpp"

// libc++ before 17 has no floating-point std::from_chars; strtod_l under the
// "C" locale is correctly rounded on glibc and on macOS as well.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define VELMOR_JSON_FROM_CHARS_DOUBLE 1
#else
#include <locale.h>
#include <clocale>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace velmor::ipc {
namespace {

enum class Field : std::uint8_t { None, Type, Id, Method, Args, Result, Error };

constexpr std::string_view fieldName(Field f) noexcept {
  switch (f) {
    case Field::Type:
      return "type";
    case Field::Id:
      return "id";
    case Field::Method:
      return "method";
    case Field::Args:
      return "args";
    case Field::Result:
      return "result";
    case Field::Error:
      return "error";
    case Field::None:
      break;
  }
  return "";
}

// Matches a decoded key against the six field names under Unicode simple case
// folding. The names are lowercase ASCII, so a key matches when every one of
// its characters simple-folds to the corresponding ASCII letter. In the
// Unicode case-folding table (statuses C and S, the simple folding) the only
// characters whose folding lands in a-z are A-Z, U+017F LATIN SMALL LETTER
// LONG S (to 's') and U+212A KELVIN SIGN (to 'k'); U+0130 reaches 'i' only
// under the full and Turkic foldings, which simple folding excludes. So
// ASCII folding plus those two characters is exact, not an approximation.
Field matchField(std::string_view key) noexcept {
  char folded[6];
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* const end = p + key.size();
  while (p < end) {
    if (n == sizeof folded) return Field::None;
    const unsigned char c = *p;
    if (c < 0x80) {
      folded[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++p;
    } else if (c == 0xC5 && end - p >= 2 && p[1] == 0xBF) {  // U+017F
      folded[n++] = 's';
      p += 2;
    } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {  // U+212A
      folded[n++] = 'k';
      p += 3;
    } else {
      return Field::None;
    }
  }
  const std::string_view f(folded, n);
  switch (n) {
    case 2:
      return f == "id" ? Field::Id : Field::None;
    case 4:
      return f == "type" ? Field::Type : f == "args" ? Field::Args : Field::None;
    case 5:
      return f == "error" ? Field::Error : Field::None;
    case 6:
      return f == "method" ? Field::Method : f == "result" ? Field::Result : Field::None;
    default:
      return Field::None;
  }
}

// matchField for a key of raw ASCII bytes (no escapes), the usual case.
// OR-ing 0x20 into a byte lowercases A-Z and maps no other byte into a-z, so
// comparing the OR-ed bytes with the lowercase names is ASCII case folding.
Field matchAsciiField(std::string_view key) noexcept {
  auto folded = [&key](std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((key[i] | 0x20) != name[i]) return false;
    }
    return true;
  };
  switch (key.size()) {
    case 2:
      return folded("id") ? Field::Id : Field::None;
    case 4:
      return folded("type") ? Field::Type : folded("args") ? Field::Args : Field::None;
    case 5:
      return folded("error") ? Field::Error : Field::None;
    case 6:
      return folded("method") ? Field::Method : folded("result") ? Field::Result : Field::None;
    default:
      return Field::None;
  }
}

constexpr std::size_t kFieldCount = 6;

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (caller checked there are four), or -1.
constexpr int hex4(const char* p) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Where a string's decoded text goes when the value holding it is skipped:
// nowhere. It has the few std::string members the string reader uses, so one
// reader serves both, and the copying compiles away.
struct DiscardText {
  void clear() noexcept {}
  void assign(const char*, std::size_t) noexcept {}
  void append(const char*, std::size_t) noexcept {}
  void append(std::string_view) noexcept {}
  void push_back(char) noexcept {}
};

template <typename Text>
void appendUtf8(Text& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Powers of ten exactly representable as doubles.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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

constexpr std::int64_t kExponentClamp = 1'000'000'000;

class Parser {
 public:
  explicit Parser(std::string_view line) noexcept
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

  bool parseInto(Message& msg);
  Error takeError() noexcept { return std::move(error_); }

 private:
  struct Frame {
    bool isObject = false;
    Value::List list;
    Value::Object object;
    std::string key;
  };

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
  // The key (with quotes and colon) at position `index` of a canonical line,
  // if the line has exactly that next; Field::None otherwise.
  Field consumeCanonicalKey(std::size_t index) noexcept {
    switch (index) {
      case 0:
        return consumeIf("\"type\":") ? Field::Type : Field::None;
      case 1:
        return consumeIf("\"id\":") ? Field::Id : Field::None;
      case 2:
        return consumeIf("\"method\":") ? Field::Method : Field::None;
      case 3:
        return consumeIf("\"args\":") ? Field::Args : Field::None;
      case 4:
        return consumeIf("\"result\":") ? Field::Result : Field::None;
      case 5:
        return consumeIf("\"error\":") ? Field::Error : Field::None;
      default:
        return Field::None;
    }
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
  // for grammar only.
  template <typename Text>
  bool parseString(Text& out);
  template <typename Text>
  bool parseStringSlow(Text& out, const char* opening);
  template <typename Text>
  bool parseEscape(Text& out);
  bool scanNumber(NumberToken& t);
  bool toDouble(const NumberToken& t, double& out);
  bool parseIntField(Field field, std::int64_t& out);

  // --- values ---------------------------------------------------------------
  // The value at p_. kBuild false skips it: grammar and nesting are checked
  // the same way, nothing is built and numbers are not converted (so one too
  // large for a double is no error there).
  template <bool kBuild>
  bool readValue(Value& out, std::size_t depth);
  template <bool kBuild>
  bool readScalar(Value& out);
  template <bool kBuild>
  bool readMemberKey(Frame& frame, std::string_view expected);
  bool parseValue(Value& out, std::size_t depth) { return readValue<true>(out, depth); }
  bool skipValue(std::size_t depth) {
    Value unused;
    return readValue<false>(unused, depth);
  }
  bool parseVals(Vals& out);
  bool failTooDeep() { return failAt(p_, "nesting deeper than " + std::to_string(maxNestingDepth) + " levels"); }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Error error_;
  std::vector<Frame> frames_;  // frames_[0, open) are open containers; the rest are kept for reuse
  std::string key_;            // scratch for message keys that need decoding
};

// p_ is at the opening quote. The common case, a string of plain ASCII without
// escapes, is one vector scan and one copy.
template <typename Text>
bool Parser::parseString(Text& out) {
  if (end_ - p_ >= 2 && p_[1] == '"') {
    out.clear();
    p_ += 2;
    return true;
  }
  const char* opening = p_++;
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t run = json::findDecodeAttention(s, static_cast<std::size_t>(end_ - p_));
  if (run < static_cast<std::size_t>(end_ - p_) && p_[run] == '"') {
    out.assign(p_, run);
    p_ += run + 1;
    return true;
  }
  out.assign(p_, run);
  p_ += run;
  return parseStringSlow(out, opening);
}

template <typename Text>
bool Parser::parseStringSlow(Text& out, const char* opening) {
  for (;;) {
    if (p_ == end_) return failAt(opening, "unterminated string starting");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!parseEscape(out)) return false;
    } else if (c < 0x20) {
      return failAt(p_, "unescaped control character " + describeByte(*p_) + " in string");
    } else {
      // c >= 0x80: keep a well-formed sequence, replace each stray byte.
      const auto* s = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t len = json::utf8SequenceLength(s, static_cast<std::size_t>(end_ - p_));
      if (len == 0) {
        out.append(kReplacement);
        ++p_;
      } else {
        out.append(p_, len);
        p_ += len;
      }
    }
    const std::size_t run =
        json::findDecodeAttention(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
    out.append(p_, run);
    p_ += run;
  }
}

// p_ is at a backslash inside a string.
template <typename Text>
bool Parser::parseEscape(Text& out) {
  const char* backslash = p_++;
  if (p_ == end_) return failAt(backslash, "unterminated escape");
  const char e = *p_++;
  switch (e) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return failAt(backslash, "invalid escape \\" + describeByte(e) + " in string");
  }
  const int cp = end_ - p_ >= 4 ? hex4(p_) : -1;
  if (cp < 0) return failAt(backslash, "invalid \\u escape in string");
  p_ += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate pairs with an immediately following escaped low one;
    // otherwise it stands alone and the next escape is read on its own.
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const int low = hex4(p_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p_ += 6;
        appendUtf8(
            out, 0x10000u + (static_cast<std::uint32_t>(cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00));
        return true;
      }
    }
    out.append(kReplacement);
    return true;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    out.append(kReplacement);
    return true;
  }
  appendUtf8(out, static_cast<std::uint32_t>(cp));
  return true;
}

// Checks the RFC 8259 number grammar at p_ and records what the conversions
// need: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Parser::scanNumber(NumberToken& t) {
  t.start = p_;
  if (*p_ == '-') {
    t.negative = true;
    ++p_;
  }
  if (p_ == end_ || !isDigit(*p_)) return failExpected("digit");
  auto addDigit = [&t](char c) {
    if (t.digits < 19) t.mantissa = t.mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    ++t.digits;
  };
  if (*p_ == '0') {
    addDigit(*p_++);
    if (p_ < end_ && isDigit(*p_)) return failAt(p_ - 1, "number", " has a leading zero");
  } else {
    while (p_ < end_ && isDigit(*p_)) {
      addDigit(*p_++);
      ++t.intSignificant;
    }
  }
  if (p_ < end_ && *p_ == '.') {
    t.integer = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return failExpected("digit after decimal point");
    bool leading = t.intSignificant == 0;
    while (p_ < end_ && isDigit(*p_)) {
      if (leading && *p_ == '0') {
        ++t.fracLeadingZeros;
      } else {
        leading = false;
      }
      addDigit(*p_++);
      ++t.fracDigits;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    t.integer = false;
    ++p_;
    bool negExp = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negExp = *p_++ == '-';
    if (p_ == end_ || !isDigit(*p_)) return failExpected("digit in exponent");
    std::int64_t e = 0;
    while (p_ < end_ && isDigit(*p_)) {
      if (e < kExponentClamp) e = e * 10 + (*p_ - '0');
      ++p_;
    }
    if (e > kExponentClamp) e = kExponentClamp;
    t.exponent = negExp ? -e : e;
  }
  t.end = p_;
  return true;
}

bool Parser::toDouble(const NumberToken& t, double& out) {
  // Exact fast path: a mantissa below 2^53 and a power of ten up to 1e22 are
  // both exact doubles, so one multiplication or division rounds correctly.
  if (t.digits <= 19) {
    if (t.mantissa == 0) {
      out = t.negative ? -0.0 : 0.0;
      return true;
    }
    const std::int64_t e10 = t.exponent - t.fracDigits;
    if (t.mantissa <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      const auto m = static_cast<double>(t.mantissa);
      const double v = e10 >= 0 ? m * kExactPow10[e10] : m / kExactPow10[-e10];
      out = t.negative ? -v : v;
      return true;
    }
  }
  bool outOfRange = false;
  double v = 0;
#if defined(VELMOR_JSON_FROM_CHARS_DOUBLE)
  const auto r = std::from_chars(t.start, t.end, v);
  outOfRange = r.ec == std::errc::result_out_of_range;
#else
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(t.start, t.end);
  errno = 0;
  v = strtod_l(text.c_str(), nullptr, cLocale);
  outOfRange = errno == ERANGE && (v == std::numeric_limits<double>::infinity() ||
                                   v == -std::numeric_limits<double>::infinity() || v == 0);
#endif
  if (!outOfRange) {
    out = v;
    return true;
  }
  // Out of range either way; the value is 0.d... x 10^magnitude with d != 0,
  // so a positive magnitude means too large, anything else too small.
  const std::int64_t magnitude = (t.intSignificant > 0 ? t.intSignificant : -t.fracLeadingZeros) + t.exponent;
  if (magnitude > 0) {
    const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(t.end - t.start), 40);
    return failAt(t.start, "number " + std::string(t.start, shown), " is too large for a double");
  }
  out = t.negative ? -0.0 : 0.0;
  return true;
}

// "type" and "id": an integer literal within the signed 64-bit range.
bool Parser::parseIntField(Field field, std::int64_t& out) {
  {
    // Fast path for short plain integers; anything else takes the general
    // scanner, which also words the errors.
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q < end_ && *q >= '1' && *q <= '9') {
      std::uint64_t m = 0;
      const char* const first = q;
      while (q < end_ && isDigit(*q) && q - first < 18) m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
      if (q == end_ || (!isDigit(*q) && *q != '.' && *q != 'e' && *q != 'E')) {
        const auto v = static_cast<std::int64_t>(m);
        out = negative ? -v : v;
        p_ = q;
        return true;
      }
    } else if (q < end_ && *q == '0' &&
               (q + 1 == end_ || (!isDigit(q[1]) && q[1] != '.' && q[1] != 'e' && q[1] != 'E'))) {
      out = 0;
      p_ = q + 1;
      return true;
    }
  }
  NumberToken t;
  if (!scanNumber(t)) return false;
  auto name = [field] { return "field \"" + std::string(fieldName(field)) + "\""; };
  if (!t.integer) return failAt(t.start, name(), " must be an integer without fraction or exponent");
  if (t.digits <= 18) {  // cannot overflow
    const auto m = static_cast<std::int64_t>(t.mantissa);
    out = t.negative ? -m : m;
    return true;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(t.start, t.end, v);
  if (r.ec != std::errc() || r.ptr != t.end) return failAt(t.start, name(), " is out of the signed 64-bit range");
  out = v;
  return true;
}

// Replaces out by a value built from args, without the variant assignment
// (which would visit both sides).
template <typename... Args>
void rebuild(Value& out, Args&&... args) noexcept {
  std::destroy_at(&out);
  std::construct_at(&out, std::forward<Args>(args)...);
}

// A string, literal or number at p_ into out (with kBuild) or checked only.
template <bool kBuild>
bool Parser::readScalar([[maybe_unused]] Value& out) {
  switch (*p_) {
    case '"': {
      if constexpr (kBuild) {
        std::string s;
        if (!parseString(s)) return false;
        rebuild(out, std::move(s));
      } else {
        DiscardText ignored;
        if (!parseString(ignored)) return false;
      }
      return true;
    }
    case 't':
      if (!consumeLiteral("true")) return false;
      if constexpr (kBuild) rebuild(out, true);
      return true;
    case 'f':
      if (!consumeLiteral("false")) return false;
      if constexpr (kBuild) rebuild(out, false);
      return true;
    case 'n':
      if (!consumeLiteral("null")) return false;
      if constexpr (kBuild) {
        if (!out.isNull()) rebuild(out);
      }
      return true;
    default: {
      if (*p_ != '-' && !isDigit(*p_)) return failExpected("value");
      NumberToken t;
      if (!scanNumber(t)) return false;
      if constexpr (kBuild) {
        double d = 0;
        if (!toDouble(t, d)) return false;
        rebuild(out, d);
      }
      return true;
    }
  }
}

// An object member's key and its colon, p_ at the key (after whitespace);
// `expected` words what else could have stood there.
template <bool kBuild>
bool Parser::readMemberKey([[maybe_unused]] Frame& frame, std::string_view expected) {
  if (p_ == end_ || *p_ != '"') return failExpected(expected);
  if constexpr (kBuild) {
    if (!parseString(frame.key)) return false;
  } else {
    DiscardText ignored;
    if (!parseString(ignored)) return false;
  }
  skipSpace();
  if (p_ == end_ || *p_ != ':') return failExpected("':' after object key");
  ++p_;
  return true;
}

// Reads the value at p_ (after whitespace) into out. `depth` is the nesting
// level of the container that holds the value; containers inside it open at
// depth + 1 and deeper, tracked in frames_ rather than on the native stack.
template <bool kBuild>
bool Parser::readValue(Value& out, std::size_t depth) {
  skipSpace();
  if (p_ < end_ && *p_ != '[' && *p_ != '{') return readScalar<kBuild>(out);
  std::size_t open = 0;
  Value v;
  auto push = [&](bool isObject) -> Frame& {
    if (open == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[open++];
    f.isObject = isObject;
    if constexpr (kBuild) {
      f.list.clear();
      f.object.clear();
    }
    return f;
  };
  // The container just closed, as a value (nothing when skipping).
  auto close = [&](Frame& f) {
    if constexpr (kBuild) v = f.isObject ? Value(std::move(f.object)) : Value(std::move(f.list));
  };
  for (;;) {
    // Start of a value.
    skipSpace();
    if (p_ == end_) return failExpected("value");
    switch (*p_) {
      case '[': {
        if (depth + open + 1 > maxNestingDepth) return failTooDeep();
        ++p_;
        Frame& f = push(false);
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          --open;
          close(f);
          break;
        }
        continue;
      }
      case '{': {
        if (depth + open + 1 > maxNestingDepth) return failTooDeep();
        ++p_;
        Frame& f = push(true);
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          --open;
          close(f);
          break;
        }
        if (!readMemberKey<kBuild>(f, "string for object key or '}'")) return false;
        continue;
      }
      default:
        if (!readScalar<kBuild>(v)) return false;
        break;
    }
    // v is complete: hand it to its container, closing containers that end
    // here, until one continues with another member or the root is done.
    for (;;) {
      if (open == 0) {
        if constexpr (kBuild) out = std::move(v);
        return true;
      }
      Frame& f = frames_[open - 1];
      if constexpr (kBuild) {
        if (f.isObject) {
          f.object.insert_or_assign(std::move(f.key), std::move(v));  // a repeated key keeps its last value
        } else {
          if (f.list.empty()) f.list.reserve(4);
          f.list.push_back(std::move(v));
        }
      }
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (f.isObject) {
          skipSpace();
          if (!readMemberKey<kBuild>(f, "string for object key")) return false;
        }
        break;
      }
      if (p_ < end_ && *p_ == (f.isObject ? '}' : ']')) {
        ++p_;
        --open;
        close(f);
        continue;
      }
      return failExpected(f.isObject ? "',' or '}' after object member" : "',' or ']' after array element");
    }
  }
}

// "args" and "result": an array (level 2) whose elements become values.
bool Parser::parseVals(Vals& out) {
  ++p_;  // '['
  std::vector<Value> list;
  skipSpace();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    out = std::move(list);
    return true;
  }
  list.reserve(4);
  for (;;) {
    if (!parseValue(list.emplace_back(), 2)) return false;
    skipSpace();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = std::move(list);
      return true;
    }
    return failExpected("',' or ']' after array element");
  }
}

// Fills msg from the line; on failure error() says why and msg is partial.
bool Parser::parseInto(Message& msg) {
  skipSpace();
  if (p_ == end_) {
    error_ = Error::New(begin_ == end_ ? "empty line" : "line holds only whitespace, no JSON value");
    return false;
  }
  if (*p_ == 'n') {
    if (!consumeLiteral("null")) return false;
  } else if (*p_ != '{') {
    if (!startsValue(*p_)) return failExpected("'{' or null");
    return failAt(p_, "top-level JSON " + std::string(kindAt(*p_)), " is not a message (expected an object or null)");
  } else {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      std::size_t expected = 0;  // position of the key a canonical line has next
      for (;;) {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return failExpected("string for object key");
        Field field;
        if (expected < kFieldCount && (field = consumeCanonicalKey(expected)) != Field::None) {
          // Lines written by this codec (or the peer's) have the six keys in
          // order, each followed directly by its colon.
          ++expected;
        } else {
          expected = kFieldCount;
          // Other keys are still almost always short plain ASCII: match them
          // in place.
          const auto* s = reinterpret_cast<const unsigned char*>(p_ + 1);
          const std::size_t run = json::findDecodeAttention(s, static_cast<std::size_t>(end_ - p_ - 1));
          if (run < static_cast<std::size_t>(end_ - p_ - 1) && p_[1 + run] == '"') {
            field = matchAsciiField(std::string_view(p_ + 1, run));
            p_ += run + 2;
          } else {
            if (!parseString(key_)) return false;
            field = matchField(key_);
          }
          skipSpace();
          if (p_ == end_ || *p_ != ':') return failExpected("':' after object key");
          ++p_;
        }
        skipSpace();
        if (p_ == end_) return failExpected("value");
        const char c = *p_;
        auto mismatch = [&](std::string_view expected) {
          if (!startsValue(c)) return failExpected("value");
          return failAt(p_, "field \"" + std::string(fieldName(field)) + "\"",
                        " must be " + std::string(expected) + ", found " + std::string(kindAt(c)));
        };
        bool ok = true;
        switch (field) {
          case Field::Type:
          case Field::Id:
            if (c == 'n') {
              ok = consumeLiteral("null");  // leaves the field as it is
            } else if (c == '-' || isDigit(c)) {
              ok = parseIntField(field, field == Field::Type ? msg.Type : msg.Id);
            } else {
              return mismatch("an integer or null");
            }
            break;
          case Field::Method:
          case Field::Error:
            if (c == 'n') {
              ok = consumeLiteral("null");
            } else if (c == '"') {
              ok = parseString(field == Field::Method ? msg.Method : msg.Error);
            } else {
              return mismatch("a string or null");
            }
            break;
          case Field::Args:
          case Field::Result: {
            Vals& vals = field == Field::Args ? msg.Args : msg.Result;
            if (c == 'n') {
              ok = consumeLiteral("null");
              vals.reset();
            } else if (c == '[') {
              ok = parseVals(vals);
            } else {
              return mismatch("an array or null");
            }
            break;
          }
          case Field::None:
            ok = skipValue(1);
            break;
        }
        if (!ok) return false;
        skipSpace();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return failExpected("',' or '}' after object member");
      }
    }
  }
  skipSpace();
  if (p_ != end_) return failAt(p_, "invalid character " + describeByte(*p_) + " after top-level value");
  return true;
}

}  // namespace

std::expected<Message, Error> DecodeMessage(std::string_view line) {
  // One named result, filled in place and returned by NRVO.
  std::expected<Message, Error> result;
  Parser parser(line);
  if (!parser.parseInto(*result)) result = std::unexpected(parser.takeError());
  return result;
}

}  // namespace velmor::ipc
