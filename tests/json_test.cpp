// The public JSON functions: a whole document read by the wire's value
// rules, and a value written by the wire's writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmor/ipc/json.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {
namespace {

TEST(JsonTest, ReadsOneValueAsTheWireDecodesIt) {
  struct Case {
    const char* text;
    // Compared with the parsed value by Value's own equality, so a case fixes the kind as well as
    // the content. The number 1e-400 is too small for a double and reads as 0, while a number too
    // large is an error, as the next test shows.
    Value want;
  };
  const std::vector<Case> cases = {
      {"10", Value(10.0)},  // every number is a double
      {" -2.5e1 \n", Value(-25.0)},
      {"1e-400", Value(0.0)},
      {"true", Value(true)},
      {"null", Value()},
      {R"("a\u003cb\n")", Value("a<b\n")},
      {"\"\xff\"", Value("\xEF\xBF\xBD")},  // not UTF-8: U+FFFD
      {"[]", Value(Value::List{})},
      {R"([1,"x",[null]])", Value(Value::List{1.0, "x", Value::List{Value()}})},
      {R"({"b":1,"a":{},"b":2})", Value(Value::Object{{"a", Value::Object{}}, {"b", 2.0}})},  // the last key wins
  };
  for (const Case& c : cases) {
    auto got = ParseJson(c.text);
    // Stops the whole test here, since dereferencing a result that holds an error is undefined;
    // the cases after it do not run.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(JsonTest, RefusesWhatIsNotOneValueNamingTheOffset) {
  struct Case {
    std::string text;
    // The complete message, compared for equality, so a change of wording breaks the test too.
    // Offsets count from 0: in {"a" 1} the 1 is at offset 5.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of line at offset 0, expected value"},
      {"  ", "unexpected end of line at offset 2, expected value"},
      {"x", "invalid character 'x' at offset 0, expected value"},
      {"1 2", "invalid character '2' at offset 2, expected end of text after the value"},
      {"[1,]", "invalid character ']' at offset 3, expected value"},
      {"{\"a\" 1}", "invalid character '1' at offset 5, expected ':' after object key"},
  };
  for (const Case& c : cases) {
    auto got = ParseJson(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
  // Too large for a double, and too deep: refused, not clamped or recursed.
  EXPECT_FALSE(ParseJson("[1e400]"));
  // The limit is inclusive: 10000 nested lists parse. One more fails at its last opening bracket,
  // which has 10000 characters before it, hence offset 10000.
  EXPECT_TRUE(ParseJson(std::string(10000, '[') + std::string(10000, ']')));
  auto deep = ParseJson(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 10000 levels at offset 10000");
}

TEST(JsonTest, WritesCompactlyWithTheWiresNumberAndTextRules) {
  struct Case {
    Value value;
    const char* want;
  };
  // -9007199254740993 is -(2^53 + 1), which no double holds, so this case fails if the writer
  // turns integers into doubles. The object is given as z, a and must come out in key order.
  const std::vector<Case> cases = {
      {Value(5.0), "5"},
      {Value(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value("<&>\u2028"), R"("\u003c\u0026\u003e\u2028")"},
      {Value(Bytes{0x5A, 0x5A, 0x5A}), R"("Wlpa")"},
      {Value::AbsentBytes(), "null"},
      {Value::AbsentList(), "null"},
      {Value(Value::Object{{"z", Value()}, {"a", Value::List{true, false}}}), R"({"a":[true,false],"z":null})"},
  };
  for (const Case& c : cases) {
    auto got = ToJson(c.value);
    ASSERT_TRUE(got) << c.want << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // JSON has no form for NaN or infinity. The NaN sits inside a list, so an element's failure must
  // fail the whole write.
  EXPECT_FALSE(ToJson(Value(Value::List{std::numeric_limits<double>::quiet_NaN()})));
  EXPECT_FALSE(ToJson(Value(std::numeric_limits<double>::infinity())));
}

TEST(JsonTest, WhatItWritesReadsBackTheSame) {
  // Only kinds that JSON text can tell apart: Bytes, for one, would be written as a Base64 string
  // and read back as text.
  const Value value(Value::Object{{"list", Value::List{1.5, "t", Value(), true, Value::Object{}}}, {"n", -0.25}});
  auto text = ToJson(value);
  ASSERT_TRUE(text);
  auto back = ParseJson(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace velmor::ipc
