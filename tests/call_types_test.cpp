// The C++ types a caller passes and a published method returns, over a real
// socketpair with a raw peer: the "args" each variadic argument form puts on
// the wire (what the other side receives), the arguments refused before
// anything is sent, and the result forms of published methods (expected,
// Error alone, wide unsigned values) as the response line says them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/endpoint.hpp"

namespace velmor::ipc {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct Types {
  std::expected<std::int64_t, Error> Half(std::int64_t a) {
    if (a % 2 != 0) return std::unexpected(Error::New("odd"));
    return a / 2;
  }
  std::expected<void, Error> Check(bool ok) {
    if (!ok) return std::unexpected(Error::Wrap("check", Error::New("not ok")));
    return {};
  }
  Error Only(bool fail) { return fail ? Error::New("failed") : Error(); }
  std::expected<std::vector<std::size_t>, Error> Sizes() { return std::vector<std::size_t>{0, 3}; }
  std::expected<std::uint64_t, Error> Wide() { return kU64Max; }
  std::tuple<std::size_t, std::map<std::string, std::optional<int>>, Error> Mixed() {
    return {std::size_t{7}, {{"a", 1}, {"b", std::nullopt}}, Error::New("and an error")};
  }
};
VELMOR_IPC_ENDPOINT(Types, Half, Check, Only, Sizes, Wide, Mixed)

class CallTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&types_), "/unused.sock", Context());
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }

  Types types_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
};

// Each row makes one call; the peer reads its line and answers it.
TEST_F(CallTypesTest, EachArgumentTypeGoesOnTheWireAsTheTableSays) {
  const std::vector<std::uint8_t> raw{0xAA, 0xF0};
  const std::vector<int> ints{1, 2};
  struct Case {
    const char* what;
    std::function<bool(IpcCommon&)> call;  // true when the call succeeded
    const char* args;                      // the "args" of the line, as written
  };
  auto ok = [](const std::expected<Vals, Error>& r) { return r.has_value(); };
  const std::vector<Case> cases = {
      {"size_t", [&](IpcCommon& c) { return ok(c.Call("E.M", ints.size())); }, "[2]"},
      {"uint64 at the int64 maximum",
       [&](IpcCommon& c) { return ok(c.Call("E.M", std::uint64_t{9223372036854775807u})); }, "[9223372036854775807]"},
      {"unsigned int and unsigned char", [&](IpcCommon& c) { return ok(c.Call("E.M", 7u, std::uint8_t{255})); },
       "[7,255]"},
      {"vector<int>", [&](IpcCommon& c) { return ok(c.Call("E.M", ints)); }, "[[1,2]]"},
      {"vector<string> and vector<bool>",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", std::vector<std::string>{"a", "b"}, std::vector<bool>{true, false}));
       },
       R"([["a","b"],[true,false]])"},
      {"nested vectors",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", std::vector<std::vector<double>>{{1.5}, {}}));
       },
       "[[[1.5],[]]]"},
      {"map<string, T>",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", std::map<std::string, std::vector<std::size_t>>{{"b", {2}}, {"a", {}}}));
       },
       R"([{"a":[],"b":[2]}])"},
      {"optional absent and present",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", std::optional<int>(), std::optional<std::string>("x"), std::optional<Bytes>()));
       },
       R"([null,"x",null])"},
      {"span<const uint8_t>", [&](IpcCommon& c) { return ok(c.Call("E.M", std::span<const std::uint8_t>(raw))); },
       R"([{"d":"qvA=","t":"blob"}])"},
      {"byte strings nested in a list go as Base64 text",
       [&](IpcCommon& c) { return ok(c.Call("E.M", std::vector<Bytes>{raw})); }, R"([["qvA="]])"},
      {"a Value::List among other arguments", [&](IpcCommon& c) { return ok(c.Call("E.M", Value::List{1}, 2)); },
       "[[1],2]"},
      {"Vals: the arguments themselves",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", Vals(Value::List{1, 2})));
       },
       "[1,2]"},
      {"Value(list): one list argument",
       [&](IpcCommon& c) {
         return ok(c.Call("E.M", Value(Value::List{1, 2})));
       },
       "[[1,2]]"},
      {"typed client", [&](IpcCommon& c) { return RemoteCall<Vals>(c, "E.M", ints.size(), ints).has_value(); },
       "[2,[1,2]]"},
      {"per-call context, async",
       [&](IpcCommon& c) { return c.CallAsync(Context(), "E.M", std::vector<std::size_t>{5}).Get().has_value(); },
       "[[5]]"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    auto call = std::async(std::launch::async, [&] { return c.call(*core_); });
    const std::string line = peer_->ReadLine();
    EXPECT_EQ(line, R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":"E.M","args":)" + c.args +
                        R"(,"result":null,"error":""})")
        << c.what;
    peer_->WriteLine(R"({"type":2,"id":)" + std::to_string(id) + R"(,"result":null,"error":""})");
    EXPECT_TRUE(call.get()) << c.what;
    ++id;
  }
}

// An unsigned value above the int64 range fails the call at once, naming
// where it is; nothing is written and no id is taken.
TEST_F(CallTypesTest, AnUnsignedValueBeyondInt64FailsTheCallUnsent) {
  struct Case {
    const char* what;
    std::function<Error(IpcCommon&)> call;
    std::string error;
  };
  auto err = [](std::expected<Vals, Error> r) { return r ? Error() : r.error(); };
  const std::string beyond = " is 18446744073709551615, above the int64 range";
  const std::vector<Case> cases = {
      {"alone", [&](IpcCommon& c) { return err(c.Call("E.M", kU64Max)); }, "send call: argument 0" + beyond},
      {"in a list",
       [&](IpcCommon& c) {
         return err(c.Call("E.M", 1, std::vector<std::uint64_t>{1, kU64Max}));
       },
       "send call: argument 1[1]" + beyond},
      {"in a map",
       [&](IpcCommon& c) {
         return err(c.Call("E.M", std::map<std::string, std::optional<std::uint64_t>>{{"k", kU64Max}}));
       },
       R"(send call: argument 0["k"])" + beyond},
      {"async with a context", [&](IpcCommon& c) { return err(c.CallAsync(Context(), "E.M", "x", kU64Max).Get()); },
       "send call: argument 1" + beyond},
      {"typed client",
       [&](IpcCommon& c) {
         auto r = RemoteCall<std::int64_t>(c, "E.M", kU64Max);
         return r ? Error() : r.error();
       },
       "call to E.M failed: send call: argument 0" + beyond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*core_).message(), c.error) << c.what;
    EXPECT_EQ(peer_->Unread(), 0u) << c.what << ": nothing was written";
  }
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M", 1); });
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":0,"method":"E.M","args":[1],"result":null,"error":""})");
  peer_->WriteLine(R"({"type":2,"id":0,"result":null,"error":""})");
  EXPECT_TRUE(call.get());
}

// The result forms of a published method, as the response carries them.
TEST_F(CallTypesTest, ResultFormsOfPublishedMethods) {
  struct Case {
    const char* method;
    const char* args;
    const char* answer;  // "result" and "error" of the response
  };
  const std::vector<Case> cases = {
      {"Types.Half", "[4]", R"("result":[2],"error":"")"},
      {"Types.Half", "[3]", R"("result":null,"error":"odd")"},
      {"Types.Check", "[true]", R"("result":null,"error":"")"},
      {"Types.Check", "[false]", R"("result":null,"error":"check: not ok")"},
      {"Types.Only", "[false]", R"("result":null,"error":"")"},
      {"Types.Only", "[true]", R"("result":null,"error":"failed")"},
      {"Types.Sizes", "null", R"("result":[[0,3]],"error":"")"},
      {"Types.Wide", "null", R"("result":null,"error":"result 0 is 18446744073709551615, above the int64 range")"},
      {"Types.Mixed", "null", R"("result":[7,{"a":1,"b":null}],"error":"and an error")"},
  };
  int id = 0;
  for (const Case& c : cases) {
    const std::string ids = std::to_string(id++);
    peer_->WriteLine(R"({"type":1,"id":)" + ids + R"(,"method":")" + c.method + R"(","args":)" + c.args + "}");
    EXPECT_EQ(peer_->ReadLine(),
              R"({"type":2,"id":)" + ids + R"(,"method":"","args":null,)" + std::string(c.answer) + "}")
        << c.method << " " << c.args;
  }
}

}  // namespace
}  // namespace velmor::ipc
