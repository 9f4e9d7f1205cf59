// The message rules of the line codec, on top of the JSON reader:
// case-folded keys, integer-only "type"/"id", typed fields and a nesting
// limit counted from the message object.
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "wire/codec.hpp"
#include "wire/json_reader.hpp"
#include "wire/json_scan.hpp"

namespace velmor::ipc {
namespace {

enum class Field : std::uint8_t { kNone, kType, kId, kMethod, kArgs, kResult, kError };

constexpr std::string_view fieldName(Field f) noexcept {
  switch (f) {
    case Field::kType:
      return "type";
    case Field::kId:
      return "id";
    case Field::kMethod:
      return "method";
    case Field::kArgs:
      return "args";
    case Field::kResult:
      return "result";
    case Field::kError:
      return "error";
    case Field::kNone:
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
    if (n == sizeof folded) return Field::kNone;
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
      return Field::kNone;
    }
  }
  const std::string_view f(folded, n);
  switch (n) {
    case 2:
      return f == "id" ? Field::kId : Field::kNone;
    case 4:
      return f == "type" ? Field::kType : f == "args" ? Field::kArgs : Field::kNone;
    case 5:
      return f == "error" ? Field::kError : Field::kNone;
    case 6:
      return f == "method" ? Field::kMethod : f == "result" ? Field::kResult : Field::kNone;
    default:
      return Field::kNone;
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
      return folded("id") ? Field::kId : Field::kNone;
    case 4:
      return folded("type") ? Field::kType : folded("args") ? Field::kArgs : Field::kNone;
    case 5:
      return folded("error") ? Field::kError : Field::kNone;
    case 6:
      return folded("method") ? Field::kMethod : folded("result") ? Field::kResult : Field::kNone;
    default:
      return Field::kNone;
  }
}

constexpr std::size_t kFieldCount = 6;

class MessageDecoder : public JsonReader {
 public:
  using JsonReader::JsonReader;

  bool parseInto(Message& msg);

 private:
  // The key (with quotes and colon) at position `index` of a canonical line,
  // if the line has exactly that next; Field::kNone otherwise.
  Field consumeCanonicalKey(std::size_t index) noexcept {
    switch (index) {
      case 0:
        return consumeIf("\"type\":") ? Field::kType : Field::kNone;
      case 1:
        return consumeIf("\"id\":") ? Field::kId : Field::kNone;
      case 2:
        return consumeIf("\"method\":") ? Field::kMethod : Field::kNone;
      case 3:
        return consumeIf("\"args\":") ? Field::kArgs : Field::kNone;
      case 4:
        return consumeIf("\"result\":") ? Field::kResult : Field::kNone;
      case 5:
        return consumeIf("\"error\":") ? Field::kError : Field::kNone;
      default:
        return Field::kNone;
    }
  }
  bool parseIntField(Field field, std::int64_t& out);
  bool parseVals(Vals& out);

  std::string key_;  // scratch for message keys that need decoding
};

// "type" and "id": an integer literal within the signed 64-bit range.
bool MessageDecoder::parseIntField(Field field, std::int64_t& out) {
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

// "args" and "result": an array (level 2) whose elements become values.
bool MessageDecoder::parseVals(Vals& out) {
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
bool MessageDecoder::parseInto(Message& msg) {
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
        if (expected < kFieldCount && (field = consumeCanonicalKey(expected)) != Field::kNone) {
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
          case Field::kType:
          case Field::kId:
            if (c == 'n') {
              ok = consumeLiteral("null");  // leaves the field as it is
            } else if (c == '-' || isDigit(c)) {
              ok = parseIntField(field, field == Field::kType ? msg.Type : msg.Id);
            } else {
              return mismatch("an integer or null");
            }
            break;
          case Field::kMethod:
          case Field::kError:
            if (c == 'n') {
              ok = consumeLiteral("null");
            } else if (c == '"') {
              ok = parseString(field == Field::kMethod ? msg.Method : msg.Error);
            } else {
              return mismatch("a string or null");
            }
            break;
          case Field::kArgs:
          case Field::kResult: {
            Vals& vals = field == Field::kArgs ? msg.Args : msg.Result;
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
          case Field::kNone:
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

std::expected<Message, Error> DecodeMessage(std::string_view line, std::span<DecodedString> decoded) {
  // One named result, filled in place and returned by NRVO.
  std::expected<Message, Error> result;
  MessageDecoder parser(line);
  parser.useDecodedStrings(decoded);
  if (!parser.parseInto(*result)) result = std::unexpected(parser.takeError());
  return result;
}

}  // namespace velmor::ipc
