// The connection core and incoming-call dispatch over a real socketpair, with
// a raw peer that writes and reads lines byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

struct Calc {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  std::tuple<std::optional<Bytes>, Error> XorData(Bytes a, Bytes b) {
    if (a.size() != b.size()) return {std::nullopt, Error::New("input data length mismatch")};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return {std::move(a), Error()};
  }
  Error Ping() { return {}; }
  std::tuple<std::string, Error> Echo(Value v) { return {v.ifText() ? *v.ifText() : "?", Error()}; }
  std::tuple<double, Error> Half(double x) { return {x / 2, Error()}; }
  std::tuple<std::int64_t, Error> Throws() { throw std::runtime_error("boom"); }
  std::tuple<std::int64_t, Error> SilentError() { return {7, Error::New("")}; }
  std::tuple<Bytes, std::optional<Bytes>, Error> Blobs() { return {Bytes{1, 2, 3}, std::nullopt, Error()}; }
};
VELMOR_IPC_ENDPOINT(Calc, Div, XorData, Ping, Echo, Half, Throws, SilentError, Blobs)

// A second endpoint type with the same registry name as Calc: registered
// later, it replaces Calc.
namespace other {
struct Calc {
  std::tuple<std::string, Error> Who() { return {"other", Error()}; }
};
VELMOR_IPC_ENDPOINT(Calc, Who)
}  // namespace other

class CoreTest : public ::testing::Test {
 protected:
  void Connect(Context ctx = Context()) {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&calc_), "/unused.sock", std::move(ctx));
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }

  // Waits (bounded) for an internal error.
  Error NextRaised(std::chrono::milliseconds within = 5s) { return velmor::ipc::NextRaised(*core_, within); }

  Calc calc_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(CoreTest, CallWritesExactLineAndReturnsResult) {
  Connect();
  auto call = std::async(std::launch::async, [&] { return core_->Call("TsIpcApi.Div", Vals({Value(10), Value(2)})); });
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""})");
  peer_->WriteLine(R"({"type":2,"id":0,"method":"","args":null,"result":[5],"error":""})");
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::vector<Value>{Value(5.0)});
}

TEST_F(CoreTest, ArgumentsAbsentEmptyAndBlobAreWrittenDistinctly) {
  Connect();
  struct Case {
    Vals args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"type":1,"id":0,"method":"E.M","args":null,"result":null,"error":""})"},
      {std::vector<Value>{}, R"({"type":1,"id":1,"method":"E.M","args":[],"result":null,"error":""})"},
      {std::vector<Value>{Value::AbsentBytes(), Value(Bytes{})},
       R"({"type":1,"id":2,"method":"E.M","args":[{"d":"","t":"blob"},{"d":"","t":"blob"}],"result":null,"error":""})"},
      {std::vector<Value>{Value(Bytes{0xAA, 0xF0}), Value("<&>")},
       R"({"type":1,"id":3,"method":"E.M","args":[{"d":"qvA=","t":"blob"},"\u003c\u0026\u003e"],"result":null,"error":""})"},
  };
  for (const Case& c : cases) {
    auto call = std::async(std::launch::async, [&] { return core_->Call("E.M", c.args); });
    const std::string line = peer_->ReadLine();
    EXPECT_EQ(line, c.line);
    auto msg = DecodeMessage(line);
    ASSERT_TRUE(msg);
    peer_->WriteLine(R"({"type":2,"id":)" + std::to_string(msg->Id) + R"(,"result":null,"error":""})");
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->has_value()) << "a null result is an absent list";
  }
}

TEST_F(CoreTest, EntryChecksConsumeNoId) {
  core_ = std::make_unique<Connection>(Registry{}, "/unused.sock", Context());
  auto notConnected = core_->Call("E.M");
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().message(), "ipc is not connected to remote process socket");

  Connect();
  core_->setStopRequested(true);
  auto stopping = core_->Call("E.M");
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().message(), "ipc is stopping");
  EXPECT_EQ(stopping.error().kind(), Error::Kind::Stopping);
  core_->setStopRequested(false);
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":0,"method":"E.M","args":null,"result":null,"error":""})");
  core_->closeConn();
  EXPECT_FALSE(call.get());
}

TEST_F(CoreTest, RemoteErrorDropsResults) {
  Connect();
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  peer_->WriteLine(R"({"type":2,"id":0,"result":[1,2],"error":"bad thing"})");
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "remote error: bad thing");
  EXPECT_EQ(result.error().kind(), Error::Kind::Remote);
}

// The error texts the protocol fixes are told apart by kind on the caller's
// side; every other text is the method's own failure. Each stays Remote, and
// its text is kept as the peer sent it.
TEST_F(CoreTest, RemoteErrorsCarryTheKindOfTheirText) {
  Connect();
  const struct {
    std::string text;
    Error::Kind want;
  } cases[] = {
      {"find method: method not found: Nope", Error::Kind::MethodNotFound},
      {"find method: endpoint not found: Other", Error::Kind::MethodNotFound},
      {"find method: invalid method: E.M.x", Error::Kind::MethodNotFound},
      {"args count mismatch: expected 2, got 1", Error::Kind::BadArguments},
      {"handle call panicked: TsIpcApi.Div: parameter 1 is text, it wants integer", Error::Kind::BadArguments},
      {"handle call panicked: E.M: parameter 12 is null, it wants any value but null", Error::Kind::BadArguments},
      // The words of earlier releases.
      {"handle call panicked: argument 0 is text, parameter wants integer", Error::Kind::BadArguments},
      // A method that threw, whatever it says, ran: its own failure.
      {"handle call panicked: boom", Error::Kind::MethodFailed},
      {"handle call panicked: Div: parameter a must be an integer, got text", Error::Kind::MethodFailed},
      {"handle call panicked: E.M: parameter x is odd, it wants even", Error::Kind::MethodFailed},
      {"handle call panicked: argument zero is text, parameter wants integer", Error::Kind::MethodFailed},
      {"handle call panicked: : parameter 1 is text, it wants integer", Error::Kind::MethodFailed},
      {"handle call panicked: E.M: parameter 1 is text", Error::Kind::MethodFailed},
      {"zero division", Error::Kind::MethodFailed},
      {"method not found: Nope", Error::Kind::MethodFailed},
      {"find method: something else", Error::Kind::MethodFailed},
      {"args count mismatch", Error::Kind::MethodFailed},
  };
  const Error::Kind fine[] = {Error::Kind::MethodNotFound, Error::Kind::BadArguments, Error::Kind::MethodFailed};
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    Message answer;
    answer.Type = MsgResponse;
    answer.Id = msg->Id;
    answer.Error = c.text;
    auto line = EncodeMessage(answer);
    ASSERT_TRUE(line);
    peer_->WriteLine(*line);
    auto result = call.get();
    ASSERT_FALSE(result) << c.text;
    const Error& err = result.error();
    EXPECT_EQ(err.message(), "remote error: " + c.text);
    EXPECT_EQ(err.kind(), Error::Kind::Remote) << c.text;
    EXPECT_EQ(err.remoteKind(), c.want) << c.text;
    EXPECT_TRUE(err.Is(Error::Kind::Remote)) << c.text;
    for (Error::Kind k : fine) EXPECT_EQ(err.Is(k), k == c.want) << c.text;
    // What a typed client makes of it keeps both.
    Error wrapped = Error::Wrap("call to E.M failed", err);
    EXPECT_EQ(wrapped.remoteKind(), c.want) << c.text;
    EXPECT_TRUE(wrapped.Is(c.want) && wrapped.Is(Error::Kind::Remote)) << c.text;
  }
}

TEST_F(CoreTest, CancelledCallLeavesLateResponseUnknown) {
  Context ctx = Context::WithCancel();
  Connect(ctx);
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  ctx.Cancel();
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(result.error().Is(ErrContextCanceled()));
  EXPECT_EQ(result.error().kind(), Error::Kind::Canceled);
  peer_->WriteLine(R"({"type":2,"id":0,"result":null,"error":""})");
  EXPECT_EQ(NextRaised().message(), "received response for unknown call id: 0");

  // A context that has already ended still sends the line, then fails.
  auto late = core_->Call("E.M");
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":1,"method":"E.M","args":null,"result":null,"error":""})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context canceled");
}

TEST_F(CoreTest, DeadlineEndsWaitingCall) {
  Connect(Context::WithTimeout(50ms));
  auto result = core_->Call("E.M");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(result.error().kind(), Error::Kind::DeadlineExceeded);
  EXPECT_EQ(core_->pendingCount(), 0u);
}

TEST_F(CoreTest, CloseConnFailsEveryPendingCallOnce) {
  Connect();
  std::vector<std::future<std::expected<Vals, Error>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return core_->Call("E.M"); }));
    peer_->ReadLine();
  }
  core_->closeConn();
  core_->closeConn();
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "call cancelled due to ipc termination");
    EXPECT_EQ(result.error().kind(), Error::Kind::Terminated);
  }
  // closeConn ends reading: a later call fails at once with the same text,
  // takes no id and writes nothing. The reading task raised the closed
  // connection's read error.
  auto after = core_->Call("E.M");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "call cancelled due to ipc termination");
  EXPECT_TRUE(NextRaised());
  EXPECT_EQ(ConnectionAccess::idsIssued(*core_), 3);
}

TEST_F(CoreTest, PeerClosingRaisesNothingAndFailsPendingCall) {
  Connect();
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  peer_->Close();
  // The response can never come: the call fails at once.
  const bool ended = call.wait_for(kLiveness) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call still waits after the peer's end of stream";
  if (!ended) core_->closeConn();
  EXPECT_EQ(call.get().error().message(), "call cancelled due to ipc termination");
  EXPECT_FALSE(NextRaised(200ms)) << "a plain end of stream raises nothing";
}

TEST_F(CoreTest, IgnoredTypesThenUndecodableLineStopsReading) {
  Connect();
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  peer_->WriteLine(R"({"type":0,"id":0})");
  peer_->WriteLine(R"({"type":3,"id":0})");
  peer_->WriteLine(R"({"type":2,"id":0,"result":[1],"error":""})");
  ASSERT_TRUE(call.get()) << "types 0 and 3 were skipped, the response still arrived";

  auto stuck = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  peer_->WriteLine("{not json");
  peer_->WriteLine(R"({"type":2,"id":1,"result":[1],"error":""})");
  const Error raised = NextRaised();
  EXPECT_TRUE(raised.message().starts_with("unmarshal message: ")) << raised.message();
  // Reading stopped at the bad line, so the response after it is never
  // read: the call fails at once instead.
  const bool ended = stuck.wait_for(kLiveness) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call still waits after reading stopped";
  if (!ended) core_->closeConn();
  EXPECT_EQ(stuck.get().error().message(), "call cancelled due to ipc termination");
}

TEST_F(CoreTest, SecondRaisedErrorIsLost) {
  Connect();
  peer_->WriteLine(R"({"type":2,"id":41})");
  peer_->WriteLine(R"({"type":2,"id":42})");
  // Wait until both were handled: a call round trip after them.
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  peer_->WriteLine(R"({"type":2,"id":0})");
  ASSERT_TRUE(call.get());
  EXPECT_EQ(NextRaised().message(), "received response for unknown call id: 41");
  EXPECT_FALSE(NextRaised(50ms));
}

TEST_F(CoreTest, DispatchAnswersEachCaseWithExactLine) {
  Connect();
  struct Case {
    const char* args;  // JSON of the call's "args"
    const char* method;
    const char* response;  // after {"type":2,"id":N,"method":"","args":null,
  };
  const std::vector<Case> cases = {
      {"[7,0]", "Calc.Div", R"("result":[0],"error":"zero division"})"},
      {"[-9,2]", "Calc.Div", R"("result":[-4],"error":""})"},
      {"[7]", "Calc.Div", R"("result":null,"error":"args count mismatch: expected 2, got 1"})"},
      {"null", "Calc.Div", R"("result":null,"error":"args count mismatch: expected 2, got 0"})"},
      {"[]", "Calc", R"("result":null,"error":"find method: invalid method: Calc"})"},
      {"[]", "Calc.Div.X", R"("result":null,"error":"find method: invalid method: Calc.Div.X"})"},
      {"[]", "Calc.", R"("result":null,"error":"find method: method not found: "})"},
      {"[]", ".Div", R"("result":null,"error":"find method: endpoint not found: "})"},
      {"[1,2]", "Calc.div", R"("result":null,"error":"find method: method not found: div"})"},
      {"null", "Calc.Ping", R"("result":null,"error":""})"},
      {"[3.0]", "Calc.Half", R"("result":[1.5],"error":""})"},
      {"[\"x\"]", "Calc.Echo", R"("result":["x"],"error":""})"},
      {"null", "Calc.SilentError", R"("result":[7],"error":""})"},
      {"null", "Calc.Blobs", R"("result":["AQID",null],"error":""})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    peer_->WriteLine(R"({"type":1,"id":)" + std::to_string(i) + R"(,"method":")" + c.method + R"(","args":)" + c.args +
                     "}");
    EXPECT_EQ(peer_->ReadLine(), R"({"type":2,"id":)" + std::to_string(i) + R"(,"method":"","args":null,)" + c.response)
        << c.method << " " << c.args;
  }
}

TEST_F(CoreTest, KindMismatchAndThrowAnswerPanicked) {
  Connect();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Calc.XorData", R"(["qg==","qg=="])"},
      {"Calc.XorData", R"([{"d":"qg==","t":"blob"},{"d":"qg==","t":"blob"}])"},
      {"Calc.Div", "[3.5,1]"},
      {"Calc.Div", "[null,1]"},
      {"Calc.Echo", "[null]"},
      {"Calc.Half", "[true]"},
      {"Calc.Throws", "[]"},
  };
  for (const auto& [method, args] : cases) {
    peer_->WriteLine(std::string(R"({"type":1,"id":9,"method":")") + method + R"(","args":)" + args + "}");
    auto msg = DecodeMessage(peer_->ReadLine());
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->Error.starts_with("handle call panicked: ")) << method << args << " -> " << msg->Error;
    EXPECT_FALSE(msg->Result.has_value());
  }
}

TEST_F(CoreTest, CallAfterStopGetsNoResponseAndIsNotCounted) {
  Connect();
  core_->setStopRequested(true);
  // An incoming call's task tests the flag when it starts. The task is run
  // here, on this thread, so the flag has been tested before it is cleared
  // below; had the call been answered, its line would come before id 2's.
  auto stopped = DecodeMessage(R"({"type":1,"id":1,"method":"Calc.Ping","args":null})");
  ASSERT_TRUE(stopped);
  core_->handleCall(std::move(*stopped));
  EXPECT_EQ(core_->processingCount(), 0);
  core_->setStopRequested(false);
  peer_->WriteLine(R"({"type":1,"id":2,"method":"Calc.Ping","args":null})");
  EXPECT_EQ(peer_->ReadLine(), R"({"type":2,"id":2,"method":"","args":null,"result":null,"error":""})");
  // The count drops right after the response is written.
  EXPECT_TRUE(WaitUntil([&] { return core_->processingCount() == 0; }, kLiveness));
}

TEST_F(CoreTest, LaterEndpointWithSameNameWins) {
  other::Calc replacement;
  Registry registry = mapTypeNames(&calc_, &replacement);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.at("Calc")->methods.contains("Who"));
  EXPECT_FALSE(registry.at("Calc")->methods.contains("Div"));
}

// One thread keeps several calls in flight with CallAsync and collects them
// in any order; answers arriving out of order reach the right futures.
TEST_F(CoreTest, AsyncCallsFromOneThreadCompleteInAnyOrder) {
  Connect();
  std::vector<CallFuture> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(core_->CallAsync("E.M", Value(i)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":)" + std::to_string(i) + R"(,"method":"E.M","args":[)" +
                                     std::to_string(i) + R"(],"result":null,"error":""})");
  }
  EXPECT_FALSE(futures[0].Ready());
  peer_->WriteLine(R"({"type":2,"id":2,"result":[20],"error":""})");
  peer_->WriteLine(R"({"type":2,"id":0,"result":[0],"error":""})");
  peer_->WriteLine(R"({"type":2,"id":1,"result":null,"error":"no"})");
  auto second = futures[2].Get();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(**second, std::vector<Value>{Value(20.0)});
  auto first = futures[0].Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, std::vector<Value>{Value(0.0)});
  auto failed = futures[1].Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remote error: no");
  EXPECT_FALSE(futures[1].Valid()) << "a future is collected once";
  EXPECT_FALSE(futures[1].Get());
}

// The same entry checks and context rules hold for asynchronous calls, and a
// future outlives the core that made it.
TEST_F(CoreTest, AsyncCallsKeepTheCallRules) {
  Connect(Context::WithTimeout(100ms));
  CallFuture timedOut = core_->CallAsync("E.M");
  peer_->ReadLine();
  auto late = timedOut.Get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");

  Connect();
  CallFuture orphan = core_->CallAsync("E.M");
  peer_->ReadLine();
  core_.reset();
  auto ended = orphan.Get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "call cancelled due to ipc termination");

  core_ = std::make_unique<Connection>(Registry{}, "/unused.sock", Context());
  auto refused = core_->CallAsync("E.M").Get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ipc is not connected to remote process socket");
}

// Typed asynchronous calls convert and wrap like RemoteCall.
TEST_F(CoreTest, RemoteCallAsyncConvertsTheFirstResult) {
  Connect();
  auto div = RemoteCallAsync<std::int64_t>(*core_, "TsIpcApi.Div", 10, 2);
  auto xor_ = RemoteCallAsync<Bytes>(*core_, "TsIpcApi.XorData", Bytes{0xAA}, Bytes{0xF0});
  peer_->ReadLine();
  peer_->ReadLine();
  peer_->WriteLine(R"({"type":2,"id":1,"result":["Wg=="],"error":""})");
  peer_->WriteLine(R"({"type":2,"id":0,"result":[5.9],"error":""})");
  auto quotient = div.Get();
  ASSERT_TRUE(quotient) << quotient.error().message();
  EXPECT_EQ(*quotient, 5);
  auto bytes = xor_.Get();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, Bytes{0x5A});
  core_->closeConn();
  auto after = RemoteCallAsync<std::int64_t>(*core_, "TsIpcApi.Div", 1, 1).Get();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "call to TsIpcApi.Div failed: call cancelled due to ipc termination");
  EXPECT_EQ(after.error().kind(), Error::Kind::Terminated) << "the typed client's wrapping keeps the kind";
}

// A typed byte-string result that is no Base64 text fails the call, naming
// the method once, with the decoder's error kept as the cause.
TEST_F(CoreTest, TypedBlobResultThatIsNoBase64Fails) {
  Connect();
  auto xor_ = RemoteCallAsync<Bytes>(*core_, "TsIpcApi.XorData", Bytes{0xAA}, Bytes{0xF0});
  peer_->ReadLine();
  peer_->WriteLine(R"({"type":2,"id":0,"result":["W*=="],"error":""})");
  auto bytes = xor_.Get();
  ASSERT_FALSE(bytes);
  const Error& err = bytes.error();
  ASSERT_EQ(err.causes().size(), 1u) << err.message();
  EXPECT_EQ(err.message(), "call to TsIpcApi.XorData: error decoding blob: " + err.causes()[0].message());
  EXPECT_FALSE(err.causes()[0].message().empty());
}

// The connection's end also ends calls whose lines cannot go out (the peer
// reads nothing): the one being written and the one queued behind it.
TEST_F(CoreTest, EndOfReadingEndsCallsStuckInTheirWrites) {
  Connect();
  const std::string big(8 << 20, 'x');
  auto stuck = std::async(std::launch::async, [&] { return core_->Call("E.M", Value(big)); });
  // Its write has begun, and cannot end before the peer reads: the next
  // call queues behind it.
  EXPECT_TRUE(peer_->WaitUnread()) << "the big write never began";
  auto queued = std::async(std::launch::async, [&] { return core_->Call("E.M", Value(1)); });
  peer_->WriteLine("{bad");
  for (auto* call : {&stuck, &queued}) {
    ASSERT_EQ(call->wait_for(10s), std::future_status::ready) << "a call outlived the connection's end";
    auto result = call->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "call cancelled due to ipc termination");
  }
  EXPECT_TRUE(NextRaised().message().starts_with("unmarshal message: "));
}

// A call with several large arguments is written one argument at a time:
// the bytes are those of the whole line, and no other line comes between
// its pieces.
TEST_F(CoreTest, LargeArgumentsGoOutInPiecesAsOneLine) {
  Connect();
  Bytes first(20 << 20), second(17 << 20);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 13);
  Message expected{MsgCall,      0,
                   "E.<Big>",    std::vector<Value>{serialize(Value(first)), Value(3), serialize(Value(second))},
                   std::nullopt, ""};
  auto wanted = EncodeMessage(expected);
  ASSERT_TRUE(wanted);
  auto big = std::async(std::launch::async, [&] {
    return core_->Call("E.<Big>", Value(std::move(first)), Value(3), Value(std::move(second)));
  });
  ASSERT_TRUE(WaitUntil([&] { return core_->pendingCount() != 0; }, kLiveness));  // id 0 is taken
  auto small = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  // Whichever goes first, both lines arrive whole.
  std::string lines[2] = {peer_->ReadLine(), peer_->ReadLine()};
  if (lines[0].size() < lines[1].size()) std::swap(lines[0], lines[1]);
  EXPECT_TRUE(lines[0] == *wanted) << "the pieces do not make the line";
  EXPECT_EQ(lines[1], R"({"type":1,"id":1,"method":"E.M","args":null,"result":null,"error":""})");
  peer_->WriteLine(R"({"type":2,"id":1,"result":[1],"error":""})");
  peer_->WriteLine(R"({"type":2,"id":0,"result":[0],"error":""})");
  EXPECT_TRUE(big.get());
  EXPECT_TRUE(small.get());
}

// Byte strings of every length modulo 3 (so every padding), a long text
// with escapes and non-ASCII, and an object with several members, written
// in pieces: the line is the one EncodeMessage writes.
TEST_F(CoreTest, LargeArgumentsOfEveryShapeGoOutInPiecesAsEncoded) {
  Connect();
  auto pattern = [](std::size_t size, unsigned mul) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * mul + 1);
    return out;
  };
  const Bytes a = pattern(16 << 20, 7), b = pattern(18 << 20, 11), c = pattern((17 << 20) + 1, 13);
  std::string text(17 << 20, 'q');
  for (std::size_t i = 0; i < text.size(); i += 100003) text.replace(i, 4, "\"\n\xC3\xA9");
  const Value object(Value::Object{{"a", Value("first")}, {"d", Value(c)}, {"z", Value(std::string(3, '\\'))}});
  Message expected{
      MsgCall,      0,
      "E.Shapes",   std::vector<Value>{serialize(Value(a)), Value(text), object, Value(true), serialize(Value(b))},
      std::nullopt, ""};
  auto wanted = EncodeMessage(expected);
  ASSERT_TRUE(wanted);
  auto call = std::async(std::launch::async,
                         [&] { return core_->Call("E.Shapes", Value(a), Value(text), object, Value(true), Value(b)); });
  const std::string line = peer_->ReadLine();
  EXPECT_EQ(line.size(), wanted->size());
  EXPECT_TRUE(line == *wanted) << "the pieces do not make the line";
  peer_->WriteLine(R"({"type":2,"id":0,"result":[0],"error":""})");
  EXPECT_TRUE(call.get());
}

// A deadline that passes between two pieces tears the line: the connection
// closes, and the call ends with the deadline.
TEST_F(CoreTest, DeadlineBetweenPiecesClosesTheConnection) {
  Connect(Context::WithTimeout(1s));
  Bytes large(32 << 20, 0x11);
  auto result = core_->Call("E.M", Value(large), Value(large));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(ConnectionAccess::connClosed(*core_));
  // The connection's context ended the call, not one of its own.
  EXPECT_EQ(NextRaised().message(),
            "write message: the connection's context ended while a call's line was part-way out; line abandoned "
            "part-way, connection closed");
}

// Many threads call while the peer calls back; each incoming call itself
// waits on a nested outgoing call, so every worker blocks at once.
struct Relay {
  Connection* core = nullptr;
  std::tuple<std::int64_t, Error> Nested(std::int64_t n) {
    auto r = core->Call("Peer.Twice", n);
    if (!r) return {0, r.error()};
    return {static_cast<std::int64_t>(*(**r)[0].ifDouble()), Error()};
  }
};
VELMOR_IPC_ENDPOINT(Relay, Nested)

TEST(CoreConcurrencyTest, CallsInBothDirectionsKeepLinesWholeAndIdsUnique) {
  auto pair = platform::SocketPair();
  ASSERT_TRUE(pair);
  Relay relay;
  Connection core(mapTypeNames(&relay), "/unused.sock", Context());
  relay.core = &core;
  core.attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));

  // The peer: answers the core's calls ("E.Echo" echoes the argument,
  // "Peer.Twice" doubles it), and calls "Relay.Nested" kIncoming times.
  constexpr int kThreads = 8, kCallsPerThread = 50, kIncoming = 64;
  platform::UnixConn peerConn = std::move(pair->second);
  std::mutex peerWriteMu;
  auto peerWrite = [&](const Message& m) {
    std::string line;
    ASSERT_FALSE(EncodeMessage(m, line));
    line.push_back('\n');
    std::lock_guard lock(peerWriteMu);
    ASSERT_FALSE(peerConn.writeAll(line));
  };
  std::set<std::int64_t> seenIds;
  std::map<std::int64_t, double> incomingResults;
  std::thread peer([&] {
    LineReader reader([&](char* b, std::size_t n) { return peerConn.read(b, n); });
    while (auto line = reader.next()) {
      auto msg = DecodeMessage(*line);
      ASSERT_TRUE(msg) << "torn line: " << *line;
      if (msg->Type == MsgCall) {
        EXPECT_TRUE(seenIds.insert(msg->Id).second) << "duplicate id " << msg->Id;
        if (msg->Method == "E.Echo") {
          const std::string* payload = (*msg->Args)[1].ifText();
          ASSERT_TRUE(payload && !payload->empty());
          EXPECT_EQ(payload->find_first_not_of((*payload)[0]), std::string::npos) << "mixed payload";
        }
        const double x = *(*msg->Args)[0].ifDouble();
        Message response{
            MsgResponse, msg->Id, "", std::nullopt, std::vector<Value>{Value(msg->Method == "Peer.Twice" ? 2 * x : x)},
            ""};
        peerWrite(response);
      } else {
        incomingResults[msg->Id] = *(*msg->Result)[0].ifDouble();
      }
      if (incomingResults.size() == kIncoming && seenIds.size() == kThreads * kCallsPerThread + kIncoming) break;
    }
  });
  for (int i = 0; i < kIncoming; ++i) {
    peerWrite(Message{MsgCall, 1000 + i, "Relay.Nested", std::vector<Value>{Value(double(i))}, std::nullopt, ""});
  }
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // The last thread's lines are large: written alone, encoded into the
        // reused buffer, between batches of the others' small lines.
        const std::size_t size = (t == kThreads - 1 ? 70 * 1024 : 100) + static_cast<std::size_t>(t * 37 + i);
        const std::string payload = std::string(size, 'a' + static_cast<char>(t));
        auto r = core.Call("E.Echo", Value(double(t * 1000 + i)), Value(payload));
        if (!r || *(**r)[0].ifDouble() != t * 1000 + i) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  peer.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(incomingResults.size(), static_cast<std::size_t>(kIncoming));
  for (int i = 0; i < kIncoming; ++i) EXPECT_EQ(incomingResults[1000 + i], 2.0 * i);
  EXPECT_EQ(seenIds.size(), static_cast<std::size_t>(kThreads * kCallsPerThread + kIncoming));
  core.closeConn();
}

// While one sender's write is blocked (the peer reads nothing), others queue
// behind it. When the peer goes away every call ends: a line that could not
// be written fails with the write error, the rest with the connection's end.
// None may hang or see another outcome.
TEST_F(CoreTest, SendersQueuedBehindBlockedWriteAllFailWhenPeerCloses) {
  Connect();
  constexpr int kThreads = 16, kCallsPerThread = 8;
  // Far more in total than a socket buffer holds; small lines are batched
  // together, large ones are written alone from the reusable encode buffer.
  const std::string small(16 * 1024, 'x'), large(200 * 1024, 'y');
  std::atomic<int> writeFailures{0}, cancelled{0}, other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const std::string& payload = t % 2 ? large : small;
      for (int i = 0; i < kCallsPerThread; ++i) {
        auto r = core_->Call("E.Echo", Value(payload));
        if (r) {
          ++other;
        } else if (r.error().message().starts_with("send call: write message: ")) {
          ++writeFailures;
        } else if (r.error().Is(Error::Kind::Terminated)) {
          ++cancelled;
        } else {
          ++other;
        }
      }
    });
  }
  EXPECT_TRUE(peer_->WaitUnread()) << "no write began";  // the peer goes while writes are under way
  peer_->Close();
  // The peer's end fails every pending call at once; closeConn after it
  // changes nothing.
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    WakeGroup& group = *core_->events();
    MutexLock lock(group.mu);
    bool ended = core_->readEndedLocked(group);
    while (!ended && group.cv.waitUntil(lock, deadline)) ended = core_->readEndedLocked(group);
    EXPECT_TRUE(ended || core_->readEndedLocked(group)) << "the peer's end was never noticed";
  }
  core_->closeConn();
  for (auto& c : callers) c.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(writeFailures + cancelled, kThreads * kCallsPerThread);
}

}  // namespace
}  // namespace velmor::ipc
