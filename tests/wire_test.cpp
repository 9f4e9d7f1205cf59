// The line codec: exact output bytes, decoding rules, and depth on a small
// stack. Most decode cases live in fixtures/wire_lines.json, which the
// TypeScript child's tests read as well; this file adds what a JSON fixture
// cannot carry (invalid UTF-8 bytes, generated deep lines, non-finite
// doubles) and checks the fixture itself.
//
// Fixture entries: {"name", "line", "ok", "canonical" (when ok: the exact
// EncodeMessage output of DecodeMessage(line)), "portable"}. "portable" is
// true when a JavaScript peer that parses with JSON.parse and writes the six
// keys by the same rules reaches the same outcome: the same canonical bytes,
// or for a failing line, JSON.parse itself rejecting it. It is false where
// the outcome depends on what JSON.parse does not keep: key case, a repeated
// key whose null leaves a field unchanged, lone surrogates, the lexical form
// of numbers (1.0 vs 1), integers beyond 2^53, -0, 1e400, a top-level null.
#include <gtest/gtest.h>

#include <pthread.h>
#include "small_stack.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/ipc/value.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

std::string encode(const Message& msg) {
  auto out = EncodeMessage(msg);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

std::string encodeValue(const Value& v) {
  std::string out;
  Error e = EncodeValue(v, out);
  EXPECT_FALSE(e) << e.message();
  return out;
}

// Decodes, re-encodes, and checks that the canonical form is a fixed point.
std::optional<std::string> canonical(std::string_view line) {
  auto msg = DecodeMessage(line);
  if (!msg) return std::nullopt;
  std::string first = encode(*msg);
  auto again = DecodeMessage(first);
  EXPECT_TRUE(again.has_value()) << first;
  if (again) {
    EXPECT_EQ(*again, *msg) << first;
    EXPECT_EQ(encode(*again), first);
  }
  return first;
}

TEST(WireEncodeTest, MessagesAreWrittenWithAllKeysInOrder) {
  struct Case {
    Message msg;
    std::string_view want;
  };
  const Case cases[] = {
      {{MsgCall, 0, "TsIpcApi.Div", std::vector<Value>{10, 2}, std::nullopt, ""},
       R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""})"},
      {{MsgCall, 7, "A.B", std::nullopt, std::nullopt, ""},
       R"({"type":1,"id":7,"method":"A.B","args":null,"result":null,"error":""})"},
      {{MsgCall, 8, "A.B", std::vector<Value>{}, std::nullopt, ""},
       R"({"type":1,"id":8,"method":"A.B","args":[],"result":null,"error":""})"},
      {{MsgResponse, 3, "", std::nullopt, std::vector<Value>{}, "zero division"},
       R"({"type":2,"id":3,"method":"","args":null,"result":[],"error":"zero division"})"},
      {{MsgResponse, -1, "", std::nullopt,
        std::vector<Value>{Value::AbsentBytes(), Bytes{}, Bytes{0x00, 0x01, 0x02, 0xFF}, 0.0,
                           std::numeric_limits<std::int64_t>::min()},
        ""},
       R"({"type":2,"id":-1,"method":"","args":null,"result":[null,"","AAEC/w==",0,-9223372036854775808],"error":""})"},
      {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), "", std::nullopt,
        std::nullopt, ""},
       R"({"type":9223372036854775807,"id":-9223372036854775808,"method":"","args":null,"result":null,"error":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.msg), c.want);

  std::string out = "prefix";
  ASSERT_FALSE(EncodeMessage(cases[0].msg, out));
  EXPECT_EQ(out, "prefix" + std::string(cases[0].want));  // appends
}

TEST(WireEncodeTest, NestedValuesBytesAndObjectKeyOrder) {
  Value::Object inner;
  inner.emplace("b", Bytes{'h', 'i'});
  inner.emplace("a", Value::AbsentList());
  inner.emplace("B", Value::AbsentObject());
  inner.emplace("\xC3\xA9", Value::Object{});  // é sorts after every ASCII key
  inner.emplace("", true);
  Value v = Value::List{Value(std::move(inner)), Value::List{Value::List{}, Value(false), Value()}, Value("t")};
  EXPECT_EQ(encodeValue(v), R"([{"":true,"B":null,"a":null,"b":"aGk=","é":{}},[[],false,null],"t"])");
}

TEST(WireEncodeTest, DoubleForms) {
  struct Case {
    double v;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeValue(c.v), c.want) << c.want;
    // And the decoder reads every form back to the same double.
    auto msg = DecodeMessage(R"({"args":[)" + std::string(c.want) + "]}");
    ASSERT_TRUE(msg.has_value()) << c.want;
    const double* back = (*msg->Args)[0].ifDouble();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, c.v) << c.want;
    EXPECT_EQ(std::signbit(*back), std::signbit(c.v)) << c.want;
  }
}

TEST(WireEncodeTest, NonFiniteDoublesFailAnywhere) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    Message top{MsgCall, 1, "A.B", std::vector<Value>{1, d}, std::nullopt, ""};
    Value::Object object;
    object.emplace("k", Value::List{Value(d)});
    Message nested{MsgResponse, 1, "", std::nullopt, std::vector<Value>{Value::List{Value(std::move(object))}}, ""};
    for (const Message& m : {top, nested}) {
      auto out = EncodeMessage(m);
      ASSERT_FALSE(out.has_value());
      EXPECT_NE(out.error().message(), "");
    }
  }
}

TEST(WireEncodeTest, TextEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9 stay raw
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      // A long run with one escape at each end exercises the vector scan.
      {"<" + std::string(100, 'x') + ">", "\"\\u003c" + std::string(100, 'x') + "\\u003e\""},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeValue(Value(c.text)), c.want);
}

// Every byte that is not part of well-formed UTF-8 becomes its own \ufffd.
TEST(WireEncodeTest, InvalidUtf8IsReplacedPerByte) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"\x80", R"("\ufffd")"},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // U+110000
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},  // truncated at the end
      {"\xE2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       "\"\\ufffd\\ufffd\\ufffd\xC3\xA9\""},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},  // edges that are valid
  };
  for (const Case& c : cases) EXPECT_EQ(encodeValue(Value(std::string(c.text))), c.want);

  Message msg{MsgResponse, 1, "\xFF", std::nullopt, std::nullopt, "\xC3"};
  EXPECT_EQ(encode(msg), R"({"type":2,"id":1,"method":"\ufffd","args":null,"result":null,"error":"\ufffd"})");
}

// The pieced writer is the plain encoder with a sink: for every shape of
// message and any piece size, the pieces together are the plain line and
// its LF, and only the last piece ends the line.
TEST(WireEncodeTest, PiecesTogetherAreThePlainLine) {
  Bytes bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Value::Object blob{{"d", Value(Bytes(bytes))}, {"t", Value("blob")}};
  std::string text;
  for (int i = 0; i < 300; ++i) text += "plain run, then <&> \n\"q\" \xe2\x80\xa8 \xff caf\xc3\xa9 ";
  const std::vector<Message> shapes = {
      {MsgCall, 0, "TsIpcApi.Div", std::nullopt, std::nullopt, ""},
      {MsgCall, 1, "E.M", std::vector<Value>{}, std::nullopt, ""},
      {MsgCall, -7, "E.M",
       std::vector<Value>{Value(10), Value(2.5), Value(-0.0), Value(1e21), Value(1e-7), Value(true)}, std::nullopt, ""},
      {MsgCall, 2, "E.M", std::vector<Value>{Value(text), Value(Bytes()), Value(Bytes{1}), Value(Bytes{1, 2})},
       std::nullopt, ""},
      {MsgCall, 3, "E.M", std::vector<Value>{Value(blob), Value(blob)}, std::nullopt, ""},
      {MsgCall, 4, "E.M",
       std::vector<Value>{Value(Value::List{Value(Value::List{Value(Bytes(bytes)), Value(text)}), Value(blob)})},
       std::nullopt, ""},
      {MsgResponse, 5, "", std::nullopt, std::vector<Value>{Value(text), Value(Bytes(bytes))}, "failed: " + text},
  };
  for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
    auto plain = EncodeMessage(shapes[shape]);
    ASSERT_TRUE(plain) << plain.error().message();
    for (std::size_t pieceBytes :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE("shape " + std::to_string(shape) + ", pieces of " + std::to_string(pieceBytes));
      Message msg = shapes[shape];
      std::string joined;
      int lasts = 0;
      bool lastWasLast = false;
      bool stopped = true;
      const Error err = EncodeLineInPieces(
          msg, pieceBytes,
          [&](std::string_view piece, bool last) {
            joined.append(piece);
            lasts += last ? 1 : 0;
            lastWasLast = last;
            return true;
          },
          stopped);
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(stopped);
      EXPECT_EQ(joined, *plain + "\n");
      EXPECT_EQ(lasts, 1);
      EXPECT_TRUE(lastWasLast);
    }
  }
}

// A sink that refuses a piece stops the line there; values that cannot be
// encoded are known before any piece is written.
TEST(WireEncodeTest, PiecedWriterStopsWhenTheSinkRefuses) {
  Message msg{MsgCall, 1, "E.M", std::vector<Value>{Value(std::string(10000, 'x'))}, std::nullopt, ""};
  int pieces = 0;
  bool stopped = false;
  EXPECT_FALSE(EncodeLineInPieces(
      msg, 100, [&](std::string_view, bool) { return ++pieces < 3; }, stopped));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pieces, 3);
  EXPECT_TRUE(EncodesWithoutFailure(std::nullopt));
  EXPECT_TRUE(EncodesWithoutFailure(std::vector<Value>{Value(1.5), Value(Value::List{Value("x")})}));
  EXPECT_FALSE(EncodesWithoutFailure(std::vector<Value>{
      Value(Value::Object{{"k", Value(Value::List{Value(std::numeric_limits<double>::quiet_NaN())})}})}));
  EXPECT_FALSE(EncodesWithoutFailure(std::vector<Value>{Value(-std::numeric_limits<double>::infinity())}));
}

TEST(WireDecodeTest, FieldsAndValues) {
  auto msg = DecodeMessage(
      R"({"Type":2,"Id":4,"method":"m","args":null,"result":[1.5,"s",true,null,[],{"k":[false]}],"Error":"x"})");
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Type, MsgResponse);
  EXPECT_EQ(msg->Id, 4);
  EXPECT_EQ(msg->Method, "m");
  EXPECT_FALSE(msg->Args.has_value());
  ASSERT_TRUE(msg->Result.has_value());
  Value::Object object;
  object.emplace("k", Value::List{Value(false)});
  const std::vector<Value> want{1.5, "s", true, Value(), Value::List{}, Value(std::move(object))};
  EXPECT_EQ(*msg->Result, want);
  EXPECT_EQ(msg->Error, "x");

  // Every number arrives as a double, never as an integer.
  auto numbers = DecodeMessage(R"({"args":[10,-3,123456789012345678901234567890,1e-400]})");
  ASSERT_TRUE(numbers.has_value());
  for (const Value& v : *numbers->Args) EXPECT_EQ(v.kind(), Value::Kind::Double);
  EXPECT_EQ(*(*numbers->Args)[2].ifDouble(), 1.2345678901234568e29);
  EXPECT_EQ(*(*numbers->Args)[3].ifDouble(), 0.0);
}

TEST(WireDecodeTest, InvalidUtf8AndRawSurrogatesBecomeReplacementPerByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string line;
    std::string method;
  };
  const Case cases[] = {
      {"{\"method\":\"a\xFF"
       "b\"}",
       "a" + fffd + "b"},
      {"{\"method\":\"\xC0\xAF\"}", fffd + fffd},
      {"{\"method\":\"\xED\xA0\x80\"}", fffd + fffd + fffd},
      {"{\"method\":\"\xF4\x90\x80\x80\"}", fffd + fffd + fffd + fffd},
      {"{\"method\":\"\xE2\x82\"}", fffd + fffd},  // truncated right before the quote
      {"{\"method\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    auto msg = DecodeMessage(c.line);
    ASSERT_TRUE(msg.has_value()) << c.line << ": " << msg.error().message();
    EXPECT_EQ(msg->Method, c.method) << c.line;
  }
  // In value texts and keys too, and an ignored value may hold such bytes.
  auto msg = DecodeMessage("{\"x\":\"\xFF\",\"args\":[{\"k\xFF\":\"v\xFE\"}]}");
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(encodeValue((*msg->Args)[0]), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  // A key with a stray byte matches no field.
  auto key = DecodeMessage("{\"typ\xFF\":\"not an integer\"}");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->Type, 0);
}

TEST(WireDecodeTest, KelvinSignAndLongSFoldButOtherLookalikesDoNot) {
  // "ſ" (U+017F) folds to 's' and "K" (U+212A) to 'k'; U+0130 (İ) does not
  // simple-fold to 'i', and fullwidth letters fold to fullwidth ones.
  EXPECT_EQ(canonical(R"({"ARGſ":[1]})"), R"({"type":0,"id":0,"method":"","args":[1],"result":null,"error":""})");
  EXPECT_EQ(canonical(R"({"\u0130d":5})"), R"({"type":0,"id":0,"method":"","args":null,"result":null,"error":""})");
  EXPECT_EQ(canonical(R"({"\uff54ype":5})"), R"({"type":0,"id":0,"method":"","args":null,"result":null,"error":""})");
  EXPECT_EQ(canonical("{\"error\":\"\xE2\x84\xAA\"}"),
            "{\"type\":0,\"id\":0,\"method\":\"\",\"args\":null,\"result\":null,\"error\":\"\xE2\x84\xAA\"}");
}

TEST(WireDecodeTest, FailuresSayWhatAndWhere) {
  struct Case {
    std::string_view line;
    std::string_view fragment;
  };
  const Case cases[] = {
      {"", "empty line"},
      {R"({"type":1.0})", "offset 8"},
      {R"({"type":"1"})", "\"type\""},
      {R"({"args":[1e400]})", "too large"},
      {R"({"args":[1,]})", "offset 11"},
      {R"([1])", "object or null"},
      {"{\"method\":\"a\x01\"}", "control character"},
      {R"({"type":99999999999999999999})", "64-bit"},
  };
  for (const Case& c : cases) {
    auto msg = DecodeMessage(c.line);
    ASSERT_FALSE(msg.has_value()) << c.line;
    EXPECT_NE(msg.error().message().find(c.fragment), std::string::npos) << c.line << " -> " << msg.error().message();
  }
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The message object is level 1, so "args" holding n nested arrays reaches
// level n + 1.
TEST(WireDecodeTest, NestingLimitCountsFromTheMessageObject) {
  struct Case {
    std::string line;
    bool ok;
  };
  auto argsArrays = [](std::size_t n) { return R"({"args":)" + repeat("[", n) + repeat("]", n) + "}"; };
  auto ignoredArrays = [](std::size_t n) { return R"({"x":)" + repeat("[", n) + repeat("]", n) + "}"; };
  auto resultObjects = [](std::size_t n) {  // the result array plus n - 1 objects
    return R"({"result":[)" + repeat(R"({"a":)", n - 1) + "1" + repeat("}", n - 1) + "]}";
  };
  const Case cases[] = {
      {argsArrays(9999), true},      {argsArrays(10000), false},  {ignoredArrays(9999), true},
      {ignoredArrays(10000), false}, {resultObjects(9999), true}, {resultObjects(10000), false},
  };
  for (const Case& c : cases) {
    auto msg = DecodeMessage(c.line);
    EXPECT_EQ(msg.has_value(), c.ok) << c.line.substr(0, 20) << "... " << c.line.size();
    if (!c.ok && !msg) {
      EXPECT_NE(msg.error().message().find("nesting"), std::string::npos);
    }
  }
}

using test_support::runOnSmallStack;

TEST(WireDecodeTest, DeepValuesEncodeAndDecodeOnASmallStack) {
  struct Result {
    bool decoded = false;
    bool roundTrip = false;
    std::size_t depth = 0;
  } result;
  runOnSmallStack(
      [](void* arg) -> void* {
        auto* r = static_cast<Result*>(arg);
        // Alternate lists and objects, 9998 levels below "result" (level 2).
        std::string line = R"({"type":2,"result":[)";
        for (int i = 0; i < 4999; ++i) line += R"({"k":[)";
        line += "1";
        for (int i = 0; i < 4999; ++i) line += "]}";
        line += "]}";
        auto msg = DecodeMessage(line);
        r->decoded = msg.has_value();
        if (!msg) return nullptr;
        const Value* v = &(*msg->Result)[0];
        while (const auto* object = v->ifObject()) {
          v = &(*object)->at("k");
          ++r->depth;
          v = &(*v->ifList())->front();
        }
        std::string out;
        if (EncodeMessage(*msg, out)) return nullptr;
        // (Value's operator== recurses, so compare through the encoding.)
        auto back = DecodeMessage(out);
        r->roundTrip = back.has_value() && EncodeMessage(*back) == out;
        return nullptr;
      },
      &result);
  EXPECT_TRUE(result.decoded);
  EXPECT_EQ(result.depth, 4999u);
  EXPECT_TRUE(result.roundTrip);

  // Encoding has no depth limit at all.
  bool encoded = false;
  runOnSmallStack(
      [](void* arg) -> void* {
        Value v = Value::List{};
        for (int i = 0; i < 100000; ++i) {
          Value::List outer;  // (an initializer list would copy v, deeply)
          outer.push_back(std::move(v));
          v = std::move(outer);
        }
        std::string out;
        *static_cast<bool*>(arg) = !EncodeValue(v, out) && out == repeat("[", 100001) + repeat("]", 100001);
        return nullptr;
      },
      &encoded);
  EXPECT_TRUE(encoded);
}

TEST(WireDecodeTest, LongStringsTakeTheFastPathIntact) {
  // Sizes around the 16- and 64-byte vector blocks, with the special byte at
  // every position of the last block.
  for (std::size_t n : {15u, 16u, 17u, 63u, 64u, 65u, 200u}) {
    for (std::size_t at = 0; at <= n; at += (n > 70 ? 13 : 1)) {
      std::string text(n, 'a');
      std::string json = text;
      if (at < n) {
        text[at] = '"';
        json.replace(at, 1, "\\\"");
      }
      auto msg = DecodeMessage(R"({"method":")" + json + "\"}");
      ASSERT_TRUE(msg.has_value()) << n << " " << at;
      EXPECT_EQ(msg->Method, text) << n << " " << at;
      EXPECT_EQ(encodeValue(Value(text)), "\"" + json + "\"");
    }
  }
}

// Strings of several MiB are copied out of the line in one block; the
// text must come out exactly, with the members around it.
TEST(WireDecodeTest, VeryLongStringsDecodeIntact) {
  for (std::size_t n : {(std::size_t{8} << 20) - 1, std::size_t{8} << 20, (std::size_t{9} << 20) + 5}) {
    std::string text(n, 'x');
    for (std::size_t i = 0; i < n; i += 4093) text[i] = static_cast<char>('A' + i % 26);
    auto msg = DecodeMessage(R"({"method":"M","args":[")" + text + R"(",7],"error":"e"})");
    ASSERT_TRUE(msg.has_value()) << n;
    ASSERT_TRUE(msg->Args.has_value() && msg->Args->size() == 2) << n;
    const std::string* got = (*msg->Args)[0].ifText();
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(got->size(), n);
    EXPECT_TRUE(*got == text) << n;
    EXPECT_EQ(msg->Method, "M");
    EXPECT_EQ(msg->Error, "e");
  }
}

// The shared fixture, read through the decoder itself by wrapping it into
// the "args" of a message; the tables above pin the decoder independently.
TEST(WireFixtureTest, EveryEntryDecodesAsRecorded) {
  // The fixture is part of the source tree: without it this test fails,
  // it is never skipped.
  const std::string path = std::string(VELMOR_TEST_FIXTURES) + "/wire_lines.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path << " cannot be read";
  std::stringstream content;
  content << file.rdbuf();
  auto wrapped = DecodeMessage(R"({"args":)" + content.str() + "}");
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  ASSERT_TRUE(wrapped->Args.has_value());
  ASSERT_GT(wrapped->Args->size(), 0u);
  for (const Value& entry : *wrapped->Args) {
    const auto* object = entry.ifObject();
    ASSERT_TRUE(object && *object);
    const auto& fields = **object;
    auto text = [&](const char* key) -> std::string {
      auto it = fields.find(key);
      return it != fields.end() && it->second.ifText() ? *it->second.ifText() : std::string("<missing>");
    };
    const std::string name = text("name");
    ASSERT_TRUE(fields.contains("ok") && fields.at("ok").ifBool()) << name;
    ASSERT_TRUE(fields.contains("portable") && fields.at("portable").ifBool()) << name;
    const bool ok = *fields.at("ok").ifBool();
    const auto got = canonical(text("line"));
    if (ok) {
      ASSERT_TRUE(fields.contains("canonical")) << name;
      if (!got) {
        ADD_FAILURE() << name << " failed: " << DecodeMessage(text("line")).error().message();
        continue;
      }
      EXPECT_EQ(*got, text("canonical")) << name;
    } else {
      EXPECT_FALSE(got.has_value()) << name << " decoded as " << got.value_or("");
      EXPECT_FALSE(fields.contains("canonical")) << name;
    }
  }
}

}  // namespace
}  // namespace velmor::ipc
