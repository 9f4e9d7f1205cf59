// Fuzzes the line framing and the JSON line codec together.
//
// Input: one configuration byte, then the byte stream. The configuration
// picks the read size (1..16 bytes per read, so lines span many reads), a
// small line limit or the default one, and whether the stream ends with a
// read error instead of a plain end.
//
// Checked:
//  - LineReader yields exactly the lines, and the ending, of a plain
//    reference splitter;
//  - a line that decodes encodes, the encoding decodes to an equal message,
//    and encoding that gives identical bytes;
//  - any bytes as texts (method, error, a value, an object key) encode, decode
//    back as valid UTF-8, and come back unchanged when they were valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/ipc/value.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace {

using namespace velmor::ipc;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// UTF-8 validity written independently of the codec's scanner: decode each
// sequence to a code point and check its range.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

enum class Ending { kEnd, kTooLong, kReadError };

struct Framing {
  std::vector<std::string> lines;
  Ending ending = Ending::kEnd;
};

// The framing rules, written the obvious way.
Framing referenceFraming(std::string_view stream, std::size_t maxLine, bool readError) {
  Framing f;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lf = stream.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(at, lf - at);
    if (line.size() + 1 > maxLine) {
      f.ending = Ending::kTooLong;
      return f;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f.lines.emplace_back(line);
    at = lf + 1;
  }
  std::string_view rest = stream.substr(at);
  if (rest.size() >= maxLine) {
    f.ending = Ending::kTooLong;
    return f;
  }
  if (!rest.empty()) {
    if (rest.back() == '\r') rest.remove_suffix(1);
    f.lines.emplace_back(rest);
  }
  f.ending = readError ? Ending::kReadError : Ending::kEnd;
  return f;
}

std::string encodeOrDie(const Message& msg, const char* what) {
  auto out = EncodeMessage(msg);
  if (!out) fail(what, out.error().message());
  return std::move(*out);
}

void checkLine(std::string_view line) {
  auto msg = DecodeMessage(line);
  if (!msg) {
    check(!msg.error().message().empty(), "decode failure without a description", line);
    return;
  }
  const std::string first = encodeOrDie(*msg, "decoded message does not encode");
  auto again = DecodeMessage(first);
  if (!again) fail("encoding does not decode", first + "\n" + again.error().message());
  check(*again == *msg, "decode(encode(m)) != m", first);
  check(encodeOrDie(*again, "re-decoded message does not encode") == first, "re-encoding differs", first);
}

// Arbitrary bytes in every text position of a message.
void checkTexts(std::string_view bytes) {
  const std::string text(bytes);
  Value::Object object;
  object.emplace(text, Value(text));
  Message msg{MsgCall, 1, text, std::vector<Value>{Value(text), Value(std::move(object))}, std::nullopt, text};
  const std::string first = encodeOrDie(msg, "message with arbitrary texts does not encode");
  auto back = DecodeMessage(first);
  if (!back) fail("encoded texts do not decode", first + "\n" + back.error().message());
  check(validUtf8(back->Method) && validUtf8(back->Error), "decoded text is not valid UTF-8", first);
  // Stray bytes were written as the escape \ufffd and come back as a raw
  // U+FFFD, which the next encoding writes unchanged; from there on the
  // encoding is a fixed point.
  const std::string second = encodeOrDie(*back, "decoded texts do not encode");
  if (validUtf8(text)) {
    check(*back == msg, "valid UTF-8 text changed on the way", first);
    check(second == first, "valid UTF-8 text encodes differently the second time", first);
  }
  checkLine(second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t config = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t chunk = 1 + (config & 0x0F);
  const std::size_t maxLine = (config & 0x10) != 0 ? 1 + (config >> 5) * 9 : kMaxMessageLength;
  const bool readError = (config & 0x20) != 0 && (config & 0x10) == 0;

  const Error injected = Error::New("injected read error");
  std::size_t served = 0;
  LineReader reader(
      [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, Error> {
        if (served == stream.size()) {
          if (readError) return std::unexpected(injected);
          return 0;
        }
        const std::size_t n = std::min({capacity, chunk, stream.size() - served});
        std::memcpy(buffer, stream.data() + served, n);
        served += n;
        return n;
      },
      maxLine);

  const Framing want = referenceFraming(stream, maxLine, readError);
  std::size_t count = 0;
  while (auto line = reader.next()) {
    check(count < want.lines.size(), "more lines than the reference");
    check(*line == want.lines[count], "line differs from the reference", *line);
    ++count;
    checkLine(*line);
  }
  check(count == want.lines.size(), "fewer lines than the reference");
  check(!reader.next().has_value(), "reader yields a line after its end");
  switch (want.ending) {
    case Ending::kEnd:
      check(!reader.error(), "unexpected error at a plain end", reader.error().message());
      break;
    case Ending::kTooLong:
      check(reader.error().message().find("line too long") != std::string::npos, "too-long line not reported",
            reader.error().message());
      break;
    case Ending::kReadError:
      check(reader.error().Is(injected), "read error not passed on");
      break;
  }

  // The whole stream as one line too (it may hold LFs, which are whitespace).
  if (stream.size() <= 4096) {
    checkLine(stream);
    checkTexts(stream);
  }
  return 0;
}
