// Incoming-call dispatch over a real socketpair core: how each parameter
// kind takes its argument, and the exact text the peer receives when an
// argument does not suit its parameter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

// One method per parameter kind, each answering what it received, so a
// response shows the argument as the method saw it.
struct Kinds {
  std::tuple<std::int64_t, Error> Int(std::int64_t i) { return {enter(i), Error()}; }
  std::tuple<double, Error> Number(double d) { return {enter(d), Error()}; }
  std::tuple<bool, Error> Flag(bool b) { return {enter(b), Error()}; }
  std::tuple<std::string, Error> Text(const std::string& s) { return {enter(s), Error()}; }
  std::tuple<Bytes, Error> Raw(Bytes b) { return {enter(std::move(b)), Error()}; }
  std::tuple<std::int64_t, Error> Items(Value::List l) { return {enter(static_cast<std::int64_t>(l.size())), Error()}; }
  std::tuple<std::int64_t, Error> Fields(const Value::Object& o) {
    return {enter(static_cast<std::int64_t>(o.size())), Error()};
  }
  std::tuple<Value, Error> Anything(Value v) { return {enter(std::move(v)), Error()}; }
  std::tuple<std::int64_t, Bytes, Error> Pair(std::int64_t i, Bytes b) { return {enter(i), std::move(b), Error()}; }
  Error Throws(std::string why) { throw std::runtime_error(enter(why)); }
  Error ThrowsInt() {
    enter(0);
    throw 42;
  }

  template <class T>
  T enter(T value) {
    entered.fetch_add(1);
    return value;
  }
  std::atomic<int> entered{0};
};
VELMOR_IPC_ENDPOINT(Kinds, Int, Number, Flag, Text, Raw, Items, Fields, Anything, Pair, Throws, ThrowsInt)

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&kinds_), "/unused.sock", Context());
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }

  // Sends one call line and returns the response's "result" and "error" as
  // written, e.g. R"("result":[1],"error":"")".
  std::string Answer(std::string_view method, std::string_view args) {
    const std::string id = std::to_string(nextId_++);
    peer_->WriteLine(R"({"type":1,"id":)" + id + R"(,"method":")" + std::string(method) + R"(","args":)" +
                     std::string(args) + "}");
    const std::string line = peer_->ReadLine();
    const std::string head = R"({"type":2,"id":)" + id + R"(,"method":"","args":null,)";
    if (!line.starts_with(head) || !line.ends_with("}")) return "<unexpected line: " + line + ">";
    return line.substr(head.size(), line.size() - head.size() - 1);
  }

  struct Case {
    const char* method;
    const char* args;    // JSON of the call's "args"
    const char* answer;  // "result" and "error" of the response, as written
  };
  void ExpectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Answer(c.method, c.args), c.answer) << c.method << " " << c.args;
  }

  Kinds kinds_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
  int nextId_ = 0;
};

TEST_F(DispatchTest, EachKindTakesWhatSuitsIt) {
  ExpectAnswers({
      {"Kinds.Int", "[3]", R"("result":[3],"error":"")"},
      {"Kinds.Int", "[-0.0]", R"("result":[0],"error":"")"},
      {"Kinds.Int", "[-9223372036854775808]", R"("result":[-9223372036854775808],"error":"")"},
      {"Kinds.Int", "[1e-400]", R"("result":[0],"error":"")"},
      {"Kinds.Number", "[2.5]", R"("result":[2.5],"error":"")"},
      {"Kinds.Number", "[4]", R"("result":[4],"error":"")"},
      {"Kinds.Flag", "[false]", R"("result":[false],"error":"")"},
      {"Kinds.Text", R"(["qg=="])", R"("result":["qg=="],"error":"")"},
      {"Kinds.Items", R"([[1,null,"x"]])", R"("result":[3],"error":"")"},
      {"Kinds.Items", "[[]]", R"("result":[0],"error":"")"},
      {"Kinds.Fields", R"([{"a":1,"b":null}])", R"("result":[2],"error":"")"},
      {"Kinds.Anything", R"([{"d":"qg==","t":"blob"}])", R"("result":[{"d":"qg==","t":"blob"}],"error":"")"},
      {"Kinds.Anything", "[false]", R"("result":[false],"error":"")"},
  });
}

// The peer's JSON never yields a byte string, so a byte-string parameter is
// refused whatever arrives, the blob object of the other side included.
TEST_F(DispatchTest, MismatchesAnswerExactTextsWithoutEnteringTheMethod) {
  ExpectAnswers({
      {"Kinds.Int", "[3.5]",
       R"("result":null,"error":"handle call panicked: argument 0 is number, parameter wants integer")"},
      {"Kinds.Int", "[9223372036854775808]",
       R"("result":null,"error":"handle call panicked: argument 0 is number, parameter wants integer")"},
      {"Kinds.Int", R"(["3"])",
       R"("result":null,"error":"handle call panicked: argument 0 is text, parameter wants integer")"},
      {"Kinds.Int", "[null]",
       R"("result":null,"error":"handle call panicked: argument 0 is null, parameter wants integer")"},
      {"Kinds.Number", "[true]",
       R"("result":null,"error":"handle call panicked: argument 0 is boolean, parameter wants number")"},
      {"Kinds.Flag", "[0]",
       R"("result":null,"error":"handle call panicked: argument 0 is number, parameter wants boolean")"},
      {"Kinds.Text", "[[]]",
       R"("result":null,"error":"handle call panicked: argument 0 is list, parameter wants text")"},
      {"Kinds.Raw", R"(["qg=="])",
       R"("result":null,"error":"handle call panicked: argument 0 is text, parameter wants byte string")"},
      {"Kinds.Raw", R"([{"d":"qg==","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: argument 0 is object, parameter wants byte string")"},
      {"Kinds.Raw", "[null]",
       R"("result":null,"error":"handle call panicked: argument 0 is null, parameter wants byte string")"},
      {"Kinds.Items", "[{}]",
       R"("result":null,"error":"handle call panicked: argument 0 is object, parameter wants list")"},
      {"Kinds.Items", "[null]",
       R"("result":null,"error":"handle call panicked: argument 0 is null, parameter wants list")"},
      {"Kinds.Fields", "[[]]",
       R"("result":null,"error":"handle call panicked: argument 0 is list, parameter wants object")"},
      {"Kinds.Anything", "[null]",
       R"("result":null,"error":"handle call panicked: argument 0 is null, parameter wants any value but null")"},
      // The first argument that does not suit is the one reported.
      {"Kinds.Pair", R"(["x","y"])",
       R"("result":null,"error":"handle call panicked: argument 0 is text, parameter wants integer")"},
      {"Kinds.Pair", R"([1,{"d":"","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: argument 1 is object, parameter wants byte string")"},
  });
  EXPECT_EQ(kinds_.entered.load(), 0) << "a method was entered with an argument that does not suit it";
}

TEST_F(DispatchTest, ExceptionsOfTheMethodBodyAnswerPanicked) {
  ExpectAnswers({
      {"Kinds.Throws", R"(["boom"])", R"("result":null,"error":"handle call panicked: boom")"},
      {"Kinds.ThrowsInt", "null", R"("result":null,"error":"handle call panicked: unknown exception")"},
  });
  EXPECT_EQ(kinds_.entered.load(), 2);
  // The core still answers afterwards.
  EXPECT_EQ(Answer("Kinds.Int", "[1]"), R"("result":[1],"error":"")");
}

}  // namespace
}  // namespace velmor::ipc
