// The JSON writer of the line codec.
//
// The output rules are fixed byte for byte because the peer (and anything
// comparing lines) relies on them: keys in record order, numbers in the
// shortest round-trip form with a plain/exponent switch at 1e-6 and 1e21,
// HTML-safe and line-separator-safe escapes, and U+FFFD for bytes that are
// not UTF-8. Nested values are walked with an explicit stack so that depth
// costs heap, never native stack.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "wire/base64.hpp"
#include "wire/codec.hpp"
#include "wire/json_scan.hpp"

namespace velmor::ipc {
namespace {

// Appends to a std::string through a raw cursor. The string's size is used
// as the writable capacity while writing (bytes past `len_` are scratch) and
// is cut back to the written length when the writer goes away, so `out`
// always ends in a valid state, also after a failure.
//
// With a sink, the writer hands what it has written to the sink whenever it
// reaches `pieceBytes` and starts over in the same buffer, so a line of any
// size passes through one piece-sized buffer; the writers of long texts
// and byte strings go in slices of that size for it (sliceLimit). Once the
// sink refuses a piece the writer is stopped: it keeps taking bytes, into
// the same buffer, and hands no more on.
class Writer {
 public:
  explicit Writer(std::string& out, const PieceSink* sink = nullptr, std::size_t pieceBytes = 0) noexcept
      : out_(out), len_(out.size()), sink_(sink), pieceBytes_(std::max<std::size_t>(pieceBytes, 1)) {}
  ~Writer() { out_.resize(len_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for n more bytes; write them at the returned pointer, then commit.
  char* reserve(std::size_t n) {
    if (sink_ != nullptr && len_ >= pieceBytes_) handOn();
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void commit(std::size_t n) noexcept { len_ += n; }

  // The most bytes a long text or byte string is written in at a time.
  std::size_t sliceLimit() const noexcept {
    return sink_ != nullptr ? pieceBytes_ : std::numeric_limits<std::size_t>::max();
  }
  bool stopped() const noexcept { return stopped_; }

  void put(char c) {
    *reserve(1) = c;
    commit(1);
  }
  void put(std::string_view s) {
    std::memcpy(reserve(s.size()), s.data(), s.size());
    commit(s.size());
  }

 private:
  void grow(std::size_t n) {
    // Room the string already has (say, reserved by a caller who knows the
    // size) is used first; only beyond it does the string double.
    const std::size_t capacity =
        len_ + n <= out_.capacity() ? out_.capacity() : std::max({len_ + n, out_.size() * 2, std::size_t{128}});
    // Drop the scratch tail first so a reallocation copies only real bytes;
    // the new tail is left uninitialised (it is scratch until written).
    out_.resize(len_);
    out_.resize_and_overwrite(capacity, [](char*, std::size_t size) noexcept { return size; });
  }

  void handOn() {
    if (!stopped_) stopped_ = !(*sink_)(std::string_view(out_.data(), len_), false);
    len_ = 0;
  }

  std::string& out_;
  std::size_t len_;
  const PieceSink* const sink_;
  const std::size_t pieceBytes_;
  bool stopped_ = false;
};

constexpr char kHex[] = "0123456789abcdef";

void writeInt(Writer& w, std::int64_t v) {
  char* p = w.reserve(20);  // "-9223372036854775808"
  const auto r = std::to_chars(p, p + 20, v);
  w.commit(static_cast<std::size_t>(r.ptr - p));
}

// Shortest round-trip digits from std::to_chars, laid out the way
// ECMAScript's Number::toString does: plain decimal for decimal exponents
// -7 < e < 21,
// otherwise d[.ddd]e±x.
Error writeDouble(Writer& w, double v) {
  if (!std::isfinite(v)) {
    return Error::New(std::isnan(v) ? "unsupported value: NaN"
                                    : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"));
  }
  if (v == 0) {
    w.put(std::signbit(v) ? std::string_view("-0") : std::string_view("0"));
    return {};
  }
  // Whole numbers below 2^53 (the usual case: counts, ids, sizes) print as
  // their integer digits, which is what the general path below yields too.
  if (std::fabs(v) < 0x1p53) {
    const auto whole = static_cast<std::int64_t>(v);
    if (static_cast<double>(whole) == v) {
      writeInt(w, whole);
      return {};
    }
  }
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // sci holds [-]d[.ddd]e(+|-)xx
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  std::size_t nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // sign
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  if (negExp) exp = -exp;

  char* out = w.reserve(32);  // at most "-0.00000" + 17 digits, or 21 integer digits
  char* o = out;
  if (negative) *o++ = '-';
  const auto ndInt = static_cast<int>(nd);
  if (exp >= -6 && exp < 21) {  // 1e-6 <= |v| < 1e21
    if (exp >= 0) {
      // Integer part: the first exp+1 digits, padded with zeros.
      const int intDigits = exp + 1;
      if (ndInt <= intDigits) {
        o = std::copy_n(digits, nd, o);
        o = std::fill_n(o, intDigits - ndInt, '0');
      } else {
        o = std::copy_n(digits, intDigits, o);
        *o++ = '.';
        o = std::copy_n(digits + intDigits, ndInt - intDigits, o);
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -exp - 1, '0');
      o = std::copy_n(digits, nd, o);
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      o = std::copy_n(digits + 1, nd - 1, o);
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, exp < 0 ? -exp : exp).ptr;
  }
  w.commit(static_cast<std::size_t>(o - out));
  return {};
}

void writeEscape(Writer& w, unsigned c) {
  char* p = w.reserve(6);
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(c >> 12) & 15];
  p[3] = kHex[(c >> 8) & 15];
  p[4] = kHex[(c >> 4) & 15];
  p[5] = kHex[c & 15];
  w.commit(6);
}

void writeText(Writer& w, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  w.put('"');
  while (p < end && !w.stopped()) {
    // Scanned a slice at a time: a long text is copied while it is still
    // in cache, and goes out in pieces when the writer has a sink.
    const std::size_t span = std::min(static_cast<std::size_t>(end - p), w.sliceLimit());
    const std::size_t run = json::findEncodeAttention(p, span);
    if (run != 0) {
      std::memcpy(w.reserve(run), p, run);
      w.commit(run);
      p += run;
      if (run == span) continue;  // nothing to escape in this slice
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          w.put("\\\"");
          break;
        case '\\':
          w.put("\\\\");
          break;
        case '\n':
          w.put("\\n");
          break;
        case '\r':
          w.put("\\r");
          break;
        case '\t':
          w.put("\\t");
          break;
        case '\b':
          w.put("\\b");
          break;
        case '\f':
          w.put("\\f");
          break;
        default:
          writeEscape(w, c);
          break;  // other controls and < > &
      }
      ++p;
      continue;
    }
    const std::size_t len = json::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      writeEscape(w, 0xFFFD);  // one replacement per stray byte
      ++p;
    } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 / U+2029 end a line in JavaScript source; escaping them keeps
      // the output safe to embed.
      writeEscape(w, p[2] == 0xA8 ? 0x2028u : 0x2029u);
      p += 3;
    } else {
      std::memcpy(w.reserve(len), p, len);
      w.commit(len);
      p += len;
    }
  }
  w.put('"');
}

void writeBytes(Writer& w, const Bytes& bytes) {
  // Base64 output needs no escaping, so it goes straight into the buffer.
  const std::size_t n = Base64EncodedSize(bytes.size());
  if (n <= w.sliceLimit()) {
    char* p = w.reserve(n + 2);
    p[0] = '"';
    Base64EncodeInto(std::span<const std::uint8_t>(bytes), p + 1);
    p[n + 1] = '"';
    w.commit(n + 2);
    return;
  }
  // In slices of whole 3-byte groups (the last one excepted), which encode
  // to the same text as the whole.
  const std::size_t step = std::max<std::size_t>(w.sliceLimit() / 4 * 3, 3);
  w.put('"');
  for (std::size_t at = 0; at < bytes.size() && !w.stopped(); at += step) {
    const std::size_t take = std::min(step, bytes.size() - at);
    const std::size_t size = Base64EncodedSize(take);
    Base64EncodeInto(std::span<const std::uint8_t>(bytes.data() + at, take), w.reserve(size));
    w.commit(size);
  }
  w.put('"');
}

// One open list or object on the explicit stack.
struct Frame {
  bool isObject;
  const Value* next;  // list: next element
  const Value* last;  // list: one past the last element
  Value::Object::const_iterator it;
  Value::Object::const_iterator end;
};

Error writeValue(Writer& w, const Value& root, std::vector<Frame>& stack) {
  const Value* v = &root;
  for (;;) {
    // Write v; a non-empty container opens a frame and continues with its
    // first member.
    switch (v->kind()) {
      case Value::Kind::Null:
        w.put("null");
        break;
      case Value::Kind::Bool:
        w.put(*v->ifBool() ? std::string_view("true") : std::string_view("false"));
        break;
      case Value::Kind::Int:
        writeInt(w, *v->ifInt());
        break;
      case Value::Kind::Double:
        if (Error e = writeDouble(w, *v->ifDouble())) return e;
        break;
      case Value::Kind::Text:
        writeText(w, *v->ifText());
        break;
      case Value::Kind::Bytes: {
        const auto& bytes = *v->ifBytes();
        if (bytes) {
          writeBytes(w, *bytes);
        } else {
          w.put("null");
        }
        break;
      }
      case Value::Kind::List: {
        const auto& list = *v->ifList();
        if (!list) {
          w.put("null");
        } else if (list->empty()) {
          w.put("[]");
        } else {
          w.put('[');
          stack.push_back(Frame{false, list->data() + 1, list->data() + list->size(), {}, {}});
          v = list->data();
          continue;
        }
        break;
      }
      case Value::Kind::Object: {
        const auto& object = *v->ifObject();
        if (!object) {
          w.put("null");
        } else if (object->empty()) {
          w.put("{}");
        } else {
          w.put('{');
          auto it = object->begin();
          writeText(w, it->first);
          w.put(':');
          v = &it->second;
          stack.push_back(Frame{true, nullptr, nullptr, ++it, object->end()});
          continue;
        }
        break;
      }
    }
    // v is complete: close finished containers until one has a next member.
    for (;;) {
      if (stack.empty()) return {};
      Frame& f = stack.back();
      if (!f.isObject) {
        if (f.next != f.last) {
          w.put(',');
          v = f.next++;
          break;
        }
        w.put(']');
      } else {
        if (f.it != f.end) {
          w.put(',');
          writeText(w, f.it->first);
          w.put(':');
          v = &f.it->second;
          ++f.it;
          break;
        }
        w.put('}');
      }
      stack.pop_back();
    }
  }
}

// Writes `vals`; with a non-const list (Vals&), each value is released as
// soon as it is written.
template <class V>
Error writeVals(Writer& w, V& vals, std::vector<Frame>& stack) {
  if (!vals) {
    w.put("null");
    return {};
  }
  w.put('[');
  bool first = true;
  for (auto& v : *vals) {
    if (!first) w.put(',');
    first = false;
    if (Error e = writeValue(w, v, stack)) return e;
    if constexpr (!std::is_const_v<V>) v = Value();
  }
  w.put(']');
  return {};
}

// M is Message (draining its lists) or const Message.
template <class M>
Error writeMessage(M& msg, Writer& w) {
  std::vector<Frame> stack;  // allocates only when a value nests containers
  w.put("{\"type\":");
  writeInt(w, msg.Type);
  w.put(",\"id\":");
  writeInt(w, msg.Id);
  w.put(",\"method\":");
  writeText(w, msg.Method);
  w.put(",\"args\":");
  if (Error e = writeVals(w, msg.Args, stack)) return e;
  w.put(",\"result\":");
  if (Error e = writeVals(w, msg.Result, stack)) return e;
  w.put(",\"error\":");
  writeText(w, msg.Error);
  w.put('}');
  return {};
}

}  // namespace

Error EncodeMessage(const Message& msg, std::string& out) {
  Writer w(out);
  return writeMessage(msg, w);
}

Error EncodeMessageDraining(Message& msg, std::string& out) {
  Writer w(out);
  return writeMessage(msg, w);
}

Error EncodeLineInPieces(Message& msg, std::size_t pieceBytes, const PieceSink& sink, bool& stopped) {
  std::string buffer;
  buffer.reserve(pieceBytes + 64);
  Error err;
  {
    Writer w(buffer, &sink, pieceBytes);
    err = writeMessage(msg, w);
    stopped = w.stopped();
  }
  if (err || stopped) return err;
  buffer.push_back('\n');
  stopped = !sink(buffer, true);
  return {};
}

namespace {
std::size_t flatPayload(const Value& value) {
  if (const auto* text = value.ifText()) return text->size();
  if (const auto* blob = value.ifBytes(); blob && *blob) return (*blob)->size();
  return 0;
}
}  // namespace

std::size_t PayloadBytesHint(const Vals& vals) {
  std::size_t bytes = 0;
  if (!vals) return bytes;
  for (const Value& value : *vals) {
    bytes += flatPayload(value);
    if (const auto* object = value.ifObject(); object && *object) {
      for (const auto& entry : **object) bytes += flatPayload(entry.second);
    }
  }
  return bytes;
}

bool EncodesWithoutFailure(const Vals& vals) {
  if (!vals) return true;
  std::vector<const Value*> todo;
  for (const Value& v : *vals) todo.push_back(&v);
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (const double* d = v->ifDouble(); d && !std::isfinite(*d)) return false;
    if (const auto* list = v->ifList(); list && *list) {
      for (const Value& e : **list) todo.push_back(&e);
    } else if (const auto* object = v->ifObject(); object && *object) {
      for (const auto& entry : **object) todo.push_back(&entry.second);
    }
  }
  return true;
}

std::expected<std::string, Error> EncodeMessage(const Message& msg) {
  std::string out;
  if (Error e = EncodeMessage(msg, out)) return std::unexpected(std::move(e));
  return out;
}

Error EncodeValue(const Value& value, std::string& out) {
  Writer w(out);
  std::vector<Frame> stack;
  return writeValue(w, value, stack);
}

void AppendJsonString(std::string_view text, std::string& out) {
  Writer w(out);
  writeText(w, text);
}

bool IsUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = json::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) return false;
    p += len;
  }
  return true;
}

}  // namespace velmor::ipc
