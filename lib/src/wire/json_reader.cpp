// The JSON lexer and value reader (see json_reader.hpp).
#include "wire/json_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/memory.hpp"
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

constexpr std::int64_t kExponentClamp = 1'000'000'000;

// Replaces out by a value built from args, without the variant assignment
// (which would visit both sides).
template <typename... Args>
void rebuild(Value& out, Args&&... args) noexcept {
  std::destroy_at(&out);
  std::construct_at(&out, std::forward<Args>(args)...);
}

}  // namespace

// p_ is at the opening quote. The common case, a string of plain ASCII without
// escapes, is one vector scan and one copy.
template <typename Text>
bool JsonReader::parseString(Text& out) {
  if (end_ - p_ >= 2 && p_[1] == '"') {
    out.clear();
    p_ += 2;
    return true;
  }
  const char* opening = p_++;
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t run = json::findDecodeAttention(s, static_cast<std::size_t>(end_ - p_));
  if (run < static_cast<std::size_t>(end_ - p_) && p_[run] == '"') {
    if constexpr (std::is_same_v<Text, std::string>) {
      if (run >= platform::kHugePageAdviceFrom) {
        // A long string (Base64 text, say) is a fresh block of its own. The
        // callback uses `run`, not its size argument: g++ 12 passes the
        // capacity there.
        out.clear();
        out.resize_and_overwrite(run, [this, run](char* data, std::size_t) noexcept {
          platform::AdviseHugePages(data, run);
          std::memcpy(data, p_, run);
          return run;
        });
        p_ += run + 1;
        return true;
      }
    }
    out.assign(p_, run);
    p_ += run + 1;
    return true;
  }
  out.assign(p_, run);
  p_ += run;
  return parseStringSlow(out, opening);
}

template <typename Text>
bool JsonReader::parseStringSlow(Text& out, const char* opening) {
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
bool JsonReader::parseEscape(Text& out) {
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
bool JsonReader::scanNumber(NumberToken& t) {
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

bool JsonReader::toDouble(const NumberToken& t, double& out) {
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

DecodedString* JsonReader::decodedAt() noexcept {
  const std::size_t at = offset(p_);
  while (nextDecoded_ < decoded_.size() && decoded_[nextDecoded_].quote < at) ++nextDecoded_;
  if (nextDecoded_ == decoded_.size() || decoded_[nextDecoded_].quote != at) return nullptr;
  return &decoded_[nextDecoded_++];
}

// A string, literal or number at p_ into out (with kBuild) or checked only.
template <bool kBuild>
bool JsonReader::readScalar([[maybe_unused]] Slot<kBuild>& out) {
  switch (*p_) {
    case '"': {
      if constexpr (kBuild) {
        if (!decoded_.empty()) [[unlikely]] {
          if (DecodedString* decoded = decodedAt()) {
            // Its text was checked while it was decoded: all Base64
            // characters, so a plain JSON string.
            rebuild(out, std::move(decoded->bytes));
            p_ = begin_ + decoded->close + 1;
            return true;
          }
        }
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

// An object member's key (into `key`) and its colon, p_ at the key (after
// whitespace); `expected` words what else could have stood there.
template <typename Text>
bool JsonReader::readMemberKey(Text& key, std::string_view expected) {
  if (p_ == end_ || *p_ != '"') return failExpected(expected);
  if (!parseString(key)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return failExpected("':' after object key");
  ++p_;
  return true;
}

// Reads the value at p_ (after whitespace) into out. `depth` is the nesting
// level of the container that holds the value; containers inside it open at
// depth + 1 and deeper, tracked in frames_ (building) or skipObjects_
// (skipping) rather than on the native stack.
template <bool kBuild>
bool JsonReader::readValue(Slot<kBuild>& out, std::size_t depth) {
  skipSpace();
  if (p_ < end_ && *p_ != '[' && *p_ != '{') return readScalar<kBuild>(out);
  return readNested<kBuild>(out, depth);
}

// readValue for a container (or whatever is not a lone scalar).
template <bool kBuild>
bool JsonReader::readNested(Slot<kBuild>& out, std::size_t depth) {
  std::size_t open = 0;
  Slot<kBuild> v;
  [[maybe_unused]] DiscardText ignoredKey;
  auto push = [&](bool isObject) {
    if constexpr (kBuild) {
      if (open == frames_.size()) frames_.emplace_back();
      Frame& f = frames_[open];
      f.isObject = isObject;
      f.list.clear();
      f.object.clear();
    } else {
      if (open == skipObjects_.size()) skipObjects_.emplace_back();
      skipObjects_[open] = isObject;
    }
    ++open;
  };
  auto innerIsObject = [&]() -> bool {
    if constexpr (kBuild) {
      return frames_[open - 1].isObject;
    } else {
      return skipObjects_[open - 1] != 0;
    }
  };
  // Reads the next member's key of the innermost object.
  auto memberKey = [&](std::string_view expected) {
    if constexpr (kBuild) {
      return readMemberKey(frames_[open - 1].key, expected);
    } else {
      return readMemberKey(ignoredKey, expected);
    }
  };
  // Closes the innermost container; when building, v becomes its value.
  auto close = [&] {
    --open;
    if constexpr (kBuild) {
      Frame& f = frames_[open];
      v = f.isObject ? Value(std::move(f.object)) : Value(std::move(f.list));
    }
  };
  for (;;) {
    // Start of a value.
    skipSpace();
    if (p_ == end_) return failExpected("value");
    switch (*p_) {
      case '[': {
        if (depth + open + 1 > kMaxNestingDepth) return failTooDeep();
        ++p_;
        push(false);
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          close();
          break;
        }
        continue;
      }
      case '{': {
        if (depth + open + 1 > kMaxNestingDepth) return failTooDeep();
        ++p_;
        push(true);
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          close();
          break;
        }
        if (!memberKey("string for object key or '}'")) return false;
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
      const bool isObject = innerIsObject();
      if constexpr (kBuild) {
        Frame& f = frames_[open - 1];
        if (isObject) {
          f.object.insert_or_assign(std::move(f.key), std::move(v));  // a repeated key keeps its last value
        } else {
          if (f.list.empty()) f.list.reserve(4);
          f.list.push_back(std::move(v));
        }
      }
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (isObject) {
          skipSpace();
          if (!memberKey("string for object key")) return false;
        }
        break;
      }
      if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
        ++p_;
        close();
        continue;
      }
      return failExpected(isObject ? "',' or '}' after object member" : "',' or ']' after array element");
    }
  }
}

bool JsonReader::parseValue(Value& out, std::size_t depth) { return readValue<true>(out, depth); }

bool JsonReader::skipValue(std::size_t depth) {
  NoValue none;
  return readValue<false>(none, depth);
}

template bool JsonReader::parseString(std::string& out);

}  // namespace velmor::ipc
