// Long Base64 strings decoded while their line arrives: whatever the line
// and however it is cut into reads, DecodeMessage with the decoded strings,
// once RestoreDecodedTexts has put the texts back, gives exactly what it
// gives from the line alone (the same message, or the same error), and only
// canonical Base64 strings are taken as bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/base64.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace velmor::ipc {
namespace {

constexpr std::size_t kLong = LineBase64Decoder::kMinString + 12344;  // a multiple of 3

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 9));
  return out;
}

std::string base64(const Bytes& bytes) {
  std::string text;
  Base64Append(bytes, text);
  return text;
}

// The long text with one character replaced at `at` (counted from its end
// when negative).
std::string withCharAt(std::string text, std::ptrdiff_t at, char c) {
  const auto i = at >= 0 ? static_cast<std::size_t>(at) : text.size() - static_cast<std::size_t>(-at);
  text[i] = c;
  return text;
}

struct Case {
  const char* name;
  std::string line;
  std::size_t decoded;  // strings the reader decodes as the line comes in
  std::size_t asBytes;  // arguments or results that hold bytes from them
};

std::vector<Case> cases() {
  const std::string a = base64(pattern(kLong, 1));      // kLong % 3 == 0: no padding
  const std::string b = base64(pattern(kLong + 1, 2));  // "=="
  const std::string c = base64(pattern(kLong + 2, 3));  // "="
  const std::string call = R"({"type":1,"id":7,"method":"TsIpcApi.XorData","args":[)";
  auto blob = [](const std::string& d) { return R"({"d":")" + d + R"(","t":"blob"})"; };
  std::string nonCanonical = withCharAt(b, -3, 'R');  // "...R==": padding bits set
  std::string spaced = std::string(kLong, 'A') + " tail";
  return {
      {"two blobs", call + blob(a) + "," + blob(b) + "]}", 2, 2},
      {"texts, padded once and twice, nested", call + "[\"" + c + "\",[\"" + b + "\"]],\"" + a + "\"]}", 3, 2},
      {"response", R"({"type":2,"id":7,"result":[")" + b + R"("],"error":""})", 1, 1},
      {"an escape at the end", call + "\"" + a + "\\u0041\"]}", 0, 0},
      {"an escape at the start", call + "\"\\n" + a + "\"]}", 0, 0},
      {"padding bits not zero", call + "\"" + nonCanonical + "\"]}", 0, 0},
      {"padding inside", call + "\"" + withCharAt(a, static_cast<std::ptrdiff_t>(kLong), '=') + "\"]}", 0, 0},
      {"a character outside the alphabet", call + "\"" + withCharAt(a, -7, '-') + "\"]}", 0, 0},
      {"not a whole group", call + "\"" + a + "A\"]}", 0, 0},
      {"plain text", call + "\"" + spaced + "\"]}", 0, 0},
      {"a raw CR in the string", call + "\"" + withCharAt(a, 1000, '\r') + "\"]}", 0, 0},
      {"a long key", call + "{\"" + a + "\":1}]}", 1, 0},
      {"the error field", R"({"type":2,"id":7,"result":null,"error":")" + a + R"("})", 1, 0},
      {"an ignored field", R"({"type":2,"id":7,"extra":")" + a + R"(","result":[")" + c + R"("]})", 2, 1},
      {"a torn line", call + "\"" + a + "\",\"" + b, 1, 0},
      {"a string left open", call + "\"" + a, 0, 0},
      {"a bad token after it", call + "\"" + a + "\" x]}", 1, 0},
  };
}

// Feeds `line` (with its LF, but for a torn line) to a LineReader in reads of
// `chunk` bytes and returns the line it gives and the strings it decoded.
struct Read {
  std::string line;
  std::vector<DecodedString> decoded;
};
Read readInChunks(const std::string& line, bool withLf, std::size_t chunk) {
  const std::string stream = withLf ? line + "\n" : line;
  std::size_t at = 0;
  LineReader reader([&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, Error> {
    const std::size_t n = std::min({capacity, chunk, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return n;
  });
  Read read;
  if (auto got = reader.next()) read.line = std::string(*got);
  read.decoded = reader.takeDecodedStrings();
  return read;
}

TEST(LineBase64, DecodedWhileReadGivesWhatTheLineGives) {
  for (const Case& c : cases()) {
    const std::string torn = "a torn line";
    const bool withLf = c.name != torn;
    const auto plain = DecodeMessage(c.line);
    for (std::size_t chunk : {std::size_t{4093}, std::size_t{65536}, std::size_t{208 * 1024 + 1}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      Read read = readInChunks(c.line, withLf, chunk);
      ASSERT_EQ(read.line, c.line);
      EXPECT_EQ(read.decoded.size(), c.decoded);
      auto streamed = DecodeMessage(read.line, read.decoded);
      ASSERT_EQ(streamed.has_value(), plain.has_value());
      if (!plain) {
        EXPECT_EQ(streamed.error().message(), plain.error().message());
        continue;
      }
      std::size_t asBytes = 0;
      auto countBytes = [&](const Vals& vals) {
        for (const Value& v : vals.value_or(std::vector<Value>{})) {
          Value copy = v;
          RestoreDecodedTexts(copy);
          if (!(copy == v)) ++asBytes;
        }
      };
      countBytes(streamed->Args);
      countBytes(streamed->Result);
      EXPECT_EQ(asBytes, c.asBytes);
      RestoreDecodedTexts(streamed->Args);
      RestoreDecodedTexts(streamed->Result);
      EXPECT_TRUE(*streamed == *plain);
    }
  }
}

TEST(LineBase64, BytesAreWhatTheTextDecodesTo) {
  const Bytes data = pattern(kLong + 1, 9);
  const std::string line = R"({"type":2,"id":1,"result":[")" + base64(data) + R"("]})";
  Read read = readInChunks(line, true, 100000);
  auto msg = DecodeMessage(read.line, read.decoded);
  ASSERT_TRUE(msg.has_value());
  const auto* bytes = msg->Result->front().ifBytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(**bytes == data);
  // Kept where the consumer asks for it, restored everywhere else.
  Value kept = msg->Result->front();
  RestoreDecodedTexts(msg->Result, &msg->Result->front());
  EXPECT_TRUE(msg->Result->front() == kept);
  RestoreDecodedTexts(msg->Result);
  ASSERT_NE(msg->Result->front().ifText(), nullptr);
  EXPECT_EQ(*msg->Result->front().ifText(), base64(data));
}

TEST(LineBase64, ShortLinesAndStringsAreLeftAlone) {
  // A line that arrives in one read, and a long line whose strings are all
  // short: nothing is decoded ahead.
  const std::string small = R"({"type":2,"id":1,"result":["QUJD"]})";
  EXPECT_TRUE(readInChunks(small, true, 1 << 20).decoded.empty());
  std::string many = R"({"type":2,"id":1,"result":[)";
  for (int i = 0; i < 100000; ++i) many += "\"QUJDRA==\",";
  many += "1]}";
  EXPECT_TRUE(readInChunks(many, true, 4096).decoded.empty());
}

TEST(LineBase64, TheGateDecidesPerLineFromItsHead) {
  const std::string text = base64(pattern(kLong, 4));
  const std::string line = R"({"type":2,"id":41,"result":[")" + text + R"("]})";
  for (bool wanted : {false, true}) {
    std::size_t at = 0;
    LineReader reader([&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, Error> {
      const std::size_t n = std::min({capacity, std::size_t{100000}, line.size() + 1 - at});
      std::memcpy(buffer, (line + "\n").data() + at, n);
      at += n;
      return n;
    });
    std::vector<std::string> heads;
    reader.setDecodeGate([&](std::string_view head) {
      heads.emplace_back(head.substr(0, 25));
      return wanted;
    });
    ASSERT_TRUE(reader.next().has_value());
    EXPECT_EQ(reader.takeDecodedStrings().size(), wanted ? 1u : 0u);
    ASSERT_EQ(heads.size(), 1u) << "asked once per line";
    EXPECT_EQ(heads[0], R"({"type":2,"id":41,"result)");
  }
}

TEST(LineBase64, LineHeadAsOurWritersWriteIt) {
  struct HeadCase {
    std::string_view line;
    bool parsed;
    std::int64_t type, id;
    std::string_view method;
  };
  const HeadCase cases[] = {
      {R"({"type":1,"id":7,"method":"Api.Put","args":[)", true, 1, 7, "Api.Put"},
      {R"({"type":2,"id":-3,"result":[)", true, 2, -3, ""},
      {R"({"type":1,"id":7,"method":"Api\u002ePut","args":[)", true, 1, 7, ""},
      {R"({"type":1,"id":7,"method":"Api.Put)", true, 1, 7, ""},  // the name goes on past the head
      {R"({"id":7,"type":1,"method":"Api.Put")", false, 0, 0, ""},
      {R"({ "type":1,"id":7)", false, 0, 0, ""},
      {R"({"type":x)", false, 0, 0, ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto head = ParseLineHead(c.line);
    ASSERT_EQ(head.has_value(), c.parsed);
    if (!head) continue;
    EXPECT_EQ(head->type, c.type);
    EXPECT_EQ(head->id, c.id);
    EXPECT_EQ(head->method, c.method);
  }
}

}  // namespace
}  // namespace velmor::ipc
