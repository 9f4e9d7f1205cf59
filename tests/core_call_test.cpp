// Per-call contexts and the trace hook of the connection core, over a real
// socketpair with a raw peer that writes and reads lines byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

struct Calc {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
};
VELMOR_IPC_ENDPOINT(Calc, Div)

// Collects trace events as one line of text each:
// "<kind> <id> <method> <bytes> <error or ok>".
class TraceLog {
 public:
  TraceHook Hook() {
    return [this](const TraceEvent& event) {
      std::string line = std::string(TraceKindName(event.kind)) + " " + std::to_string(event.id) + " " +
                         std::string(event.method) + " " + std::to_string(event.bytes) + " " +
                         (event.error ? event.error.message() : "ok");
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      durations_.push_back(event.duration);
      cv_.notify_all();
    };
  }
  // The lines so far, once there are at least `count` (bounded wait).
  std::vector<std::string> Lines(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLiveness, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::chrono::nanoseconds> Durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    durations_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::nanoseconds> durations_;
};

class CoreCallTest : public ::testing::Test {
 protected:
  void Connect(Context ctx = Context(), TraceHook hook = nullptr) {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&calc_), "/unused.sock", std::move(ctx));
    core_->setTrace(std::move(hook));
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }

  // Answers the next call line the peer reads with `result` (JSON).
  void Answer(const std::string& result) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    peer_->WriteLine(R"({"type":2,"id":)" + std::to_string(msg->Id) + R"(,"result":)" + result + R"(,"error":""})");
  }

  Calc calc_;
  TraceLog log_;  // outlives the core, whose last events may come as it closes
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
};

std::string lateAnswer(std::int64_t id) {
  return R"({"type":2,"id":)" + std::to_string(id) + R"(,"result":[0],"error":""})";
}

// A call that runs out of its own time fails alone: the other side's late
// answer is dropped without an internal error, and the connection serves the
// next call. A second answer to the same id is a fault of the other side.
TEST_F(CoreCallTest, OwnDeadlineEndsOneCallAndItsLateAnswerIsDropped) {
  Connect();
  auto timedOut = core_->Call(Context::WithTimeout(50ms), "E.M", 1);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");
  EXPECT_TRUE(timedOut.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_EQ(core_->pendingCount(), 0u);
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":0,"method":"E.M","args":[1],"result":null,"error":""})");

  peer_->WriteLine(lateAnswer(0));
  auto next = std::async(std::launch::async, [&] { return core_->Call("E.M", 2); });
  Answer("[7]");
  auto result = next.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(**result, std::vector<Value>{Value(7.0)});
  // The late answer was read before the next call's answer.
  EXPECT_FALSE(core_->takeInternalError()) << "a late answer to an abandoned call raised an error";

  peer_->WriteLine(lateAnswer(0));
  EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: 0");
}

// Cancelling the call's own context ends it, from Call, CallAsync and the
// typed helpers alike; a context that has not ended changes nothing.
TEST_F(CoreCallTest, OwnCancelEndsTheCallInEveryForm) {
  Connect();
  Context ctx = Context::WithCancel();
  auto blocking = std::async(std::launch::async, [&] { return core_->Call(ctx, "E.M"); });
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":0,"method":"E.M","args":null,"result":null,"error":""})");
  ctx.Cancel();
  auto result = blocking.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(result.error().Is(ErrContextCanceled()));
  // The peer hears that call 0 was given up; a call that gives up sends
  // that before anything else can be written by it.
  EXPECT_EQ(peer_->ReadAnyLine(),
            R"({"type":3,"id":0,"method":"","args":null,"result":null,"error":"context canceled"})");

  Context asyncCtx = Context::WithCancel();
  CallFuture future = core_->CallAsync(asyncCtx, "E.M", Vals(std::vector<Value>{}));
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":1,"method":"E.M","args":[],"result":null,"error":""})");
  asyncCtx.Cancel();
  auto collected = future.Get();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "context canceled");
  EXPECT_EQ(peer_->ReadAnyLine(),
            R"({"type":3,"id":1,"method":"","args":null,"result":null,"error":"context canceled"})");
  // The peer may read a cancel before its writer has let go of the writer:
  // wait until it has, for what follows wants the writer free.
  const auto writerFree = [&] {
    return WaitUntil([&] { return ConnectionAccess::queuedLines(*core_) == 0; }, kLiveness);
  };
  ASSERT_TRUE(writerFree());

  // An ended context still sends the line when the writer is free (the
  // cancels above are out), then fails at once.
  auto typed = RemoteCall<std::int64_t>(*core_, ctx, "TsIpcApi.Div", 10, 2);
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":2,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "call to TsIpcApi.Div failed: context canceled");
  EXPECT_EQ(peer_->ReadAnyLine(),
            R"({"type":3,"id":2,"method":"","args":null,"result":null,"error":"context canceled"})");
  ASSERT_TRUE(writerFree());
  auto typedAsync = RemoteCallAsync<std::int64_t>(*core_, ctx, "TsIpcApi.Div", 10, 2);
  peer_->ReadLine();
  auto typedAsyncResult = typedAsync.Get();
  ASSERT_FALSE(typedAsyncResult);
  EXPECT_EQ(typedAsyncResult.error().message(), "call to TsIpcApi.Div failed: context canceled");

  Context live = Context::WithTimeout(1h);
  auto running = RemoteCallAsync<std::int64_t>(*core_, live, "TsIpcApi.Div", 10, 2);
  Answer("[5]");
  auto quotient = running.Get();
  ASSERT_TRUE(quotient) << quotient.error().message();
  EXPECT_EQ(*quotient, 5);

  // Each abandoned call's answer is dropped; only the foreign id is raised.
  for (std::int64_t id : {0, 1, 2, 3, 99}) peer_->WriteLine(lateAnswer(id));
  EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: 99");
}

// A call ended by the connection's context keeps the strict rule: its late
// answer is an internal error, even when the call had a context of its own
// that never ended. When both contexts have ended, the call's own is
// reported and its late answer is dropped.
TEST_F(CoreCallTest, ConnectionContextKeepsLateAnswersUnknown) {
  Context connCtx = Context::WithCancel();
  Connect(connCtx);
  Context own = Context::WithCancel();
  auto call = std::async(std::launch::async, [&] { return core_->Call(own, "E.M"); });
  peer_->ReadLine();
  connCtx.Cancel();
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  peer_->WriteLine(lateAnswer(0));
  EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: 0");

  auto both = core_->Call(Context::WithDeadline(Context::Clock::now() - 1s), "E.M");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "context deadline exceeded") << "the call's own context is reported";
  auto connOnly = core_->Call("E.M");
  ASSERT_FALSE(connOnly);
  EXPECT_EQ(connOnly.error().message(), "context canceled");
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":1,"method":"E.M","args":null,"result":null,"error":""})");
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":2,"method":"E.M","args":null,"result":null,"error":""})");
  peer_->WriteLine(lateAnswer(1));
  peer_->WriteLine(lateAnswer(2));
  // Only the first raised error is queued: id 1 would have come first.
  EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: 2");
}

// A call whose context (its own, or the connection's) had ended before it
// began still writes its line, and fails with that context's error even
// when its answer is read before the caller looks: the answer is the late
// one of an abandoned call (own context), or unknown (the connection's).
TEST_F(CoreCallTest, CallWhoseContextHadEndedFailsHoweverSoonItIsAnswered) {
  for (const bool connectionContext : {false, true}) {
    SCOPED_TRACE(connectionContext ? "the connection's context" : "the call's own context");
    Context ended = Context::WithCancel();
    ended.Cancel();
    Connect(connectionContext ? ended : Context());
    CallFuture stale = core_->CallAsync(connectionContext ? Context() : ended, "E.M", 1);
    auto line = peer_->ReadMessage();
    ASSERT_TRUE(line);
    peer_->WriteLine(lateAnswer(line->Id));
    if (connectionContext) {
      EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: " + std::to_string(line->Id));
    } else {
      // Answered after the stale one, so that one has been read by now.
      auto next = std::async(std::launch::async, [&] { return core_->Call("E.M", 2); });
      Answer("[7]");
      ASSERT_TRUE(next.get());
      EXPECT_FALSE(core_->takeInternalError()) << "the late answer of an abandoned call raised an error";
    }
    auto result = stale.Get();
    ASSERT_FALSE(result) << "the answer won over the ended context";
    EXPECT_EQ(result.error().message(), "context canceled");
  }
}

// Only the last kAbandonedIdsKept abandoned ids are remembered: the answer
// to an older one is unknown again.
TEST_F(CoreCallTest, AbandonedIdsAreBounded) {
  Connect();
  const auto calls = static_cast<std::int64_t>(kAbandonedIdsKept) + 1;
  for (std::int64_t i = 0; i < calls; ++i) {
    // Each call gives up once its line is out (and the cancel it then sends
    // is passed over by the peer).
    Context ctx = Context::WithCancel();
    CallFuture call = core_->CallAsync(ctx, "E.M");
    auto line = peer_->ReadMessage();
    ASSERT_TRUE(line);
    ASSERT_EQ(line->Id, i);
    ctx.Cancel();
    auto result = call.Get();
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().message(), "context canceled");
  }
  peer_->WriteLine(lateAnswer(calls - 1));
  peer_->WriteLine(lateAnswer(1));
  peer_->WriteLine(lateAnswer(0));
  EXPECT_EQ(NextRaised(*core_).message(), "received response for unknown call id: 0");
}

// The call's own deadline also ends its wait for a turn at writing: a line
// not yet begun is dropped, the connection stays up, and the next line
// after the blocked one is the next call's.
TEST_F(CoreCallTest, OwnDeadlineWhileTheLineWaitsToBeWritten) {
  Connect();
  auto big = std::async(std::launch::async, [&] { return core_->Call("E.M", std::string(16 << 20, 'b')); });
  ASSERT_TRUE(peer_->WaitUnread()) << "the big write has begun";
  auto queued = core_->Call(Context::WithTimeout(100ms), "E.M", 1);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "context deadline exceeded");
  EXPECT_FALSE(ConnectionAccess::connClosed(*core_));

  const std::string bigLine = peer_->ReadLine();
  EXPECT_TRUE(bigLine.starts_with(R"({"type":1,"id":0,)")) << bigLine.substr(0, 40);
  EXPECT_EQ(bigLine.size(),
            std::size_t{16 << 20} +
                std::string_view(R"({"type":1,"id":0,"method":"E.M","args":[""],"result":null,"error":""})").size());
  peer_->WriteLine(lateAnswer(0));
  EXPECT_TRUE(big.get());
  auto next = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  EXPECT_EQ(peer_->ReadLine(), R"({"type":1,"id":2,"method":"E.M","args":null,"result":null,"error":""})");
  peer_->WriteLine(lateAnswer(2));
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(core_->takeInternalError());
}

// A line the call's own deadline leaves part-way out cannot be finished:
// the connection closes and says why.
TEST_F(CoreCallTest, OwnDeadlineOnAHalfWrittenLineClosesTheConnection) {
  Connect();
  auto result = core_->Call(Context::WithTimeout(300ms), "E.M", std::string(16 << 20, 'h'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(ConnectionAccess::connClosed(*core_));
  EXPECT_EQ(NextRaised(*core_).message(),
            "write message: a call ended while its line was part-way out; line abandoned part-way, connection closed");
}

// One call each way, and each way a call can end, as the trace tells them.
TEST_F(CoreCallTest, TraceTellsEveryStepOfCallsBothWays) {
  TraceLog& log = log_;
  Connect(Context(), log.Hook());

  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M", 1); });
  const std::string callLine = peer_->ReadLine();
  const std::string answer = R"({"type":2,"id":0,"result":[5],"error":""})";
  peer_->WriteLine(answer);
  ASSERT_TRUE(call.get());
  EXPECT_EQ(log.Lines(2), (std::vector<std::string>{
                              "call-sent 0 E.M " + std::to_string(callLine.size() + 1) + " ok",
                              "call-ended 0 E.M " + std::to_string(answer.size() + 1) + " ok",
                          }));
  EXPECT_GT(log.Durations()[1].count(), 0);
  log.Clear();

  const std::string incoming = R"({"type":1,"id":7,"method":"Calc.Div","args":[7,0],"result":null,"error":""})";
  peer_->WriteLine(incoming);
  const std::string response = peer_->ReadLine();
  EXPECT_EQ(response, R"({"type":2,"id":7,"method":"","args":null,"result":[0],"error":"zero division"})");
  EXPECT_EQ(log.Lines(2), (std::vector<std::string>{
                              "incoming-started 7 Calc.Div " + std::to_string(incoming.size() + 1) + " ok",
                              "incoming-finished 7 Calc.Div " + std::to_string(response.size() + 1) + " zero division",
                          }));
  log.Clear();

  // A remote error, a call abandoned by its own context and its late
  // answer, a foreign id, and a call the connection's end fails.
  auto failing = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  peer_->ReadLine();
  const std::string remoteError = R"({"type":2,"id":1,"result":null,"error":"bad"})";
  peer_->WriteLine(remoteError);
  EXPECT_FALSE(failing.get());
  EXPECT_FALSE(core_->Call(Context::WithTimeout(10ms), "E.M"));
  peer_->ReadLine();
  peer_->WriteLine(lateAnswer(2));
  peer_->WriteLine(lateAnswer(99));
  EXPECT_TRUE(NextRaised(*core_));
  auto ending = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  const std::string endingLine = peer_->ReadLine();
  core_->closeConn();
  EXPECT_FALSE(ending.get());
  const std::string late = std::to_string(lateAnswer(2).size() + 1);
  // (The read error of the closed connection may follow.)
  const auto lines = log.Lines(8);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "call-ended 1 E.M " + std::to_string(remoteError.size() + 1) + " remote error: bad");
  EXPECT_EQ(lines[3], "call-ended 2 E.M 0 context deadline exceeded");
  EXPECT_EQ(lines[4], "late-answer 2  " + late + " ok");
  EXPECT_EQ(lines[5], "internal-error 0  0 received response for unknown call id: 99");
  EXPECT_EQ(lines[6], "call-sent 3 E.M " + std::to_string(endingLine.size() + 1) + " ok");
  EXPECT_EQ(lines[7], "call-ended 3 E.M 0 call cancelled due to ipc termination");
}

// A hook that throws is the user's fault, and still no reason to take the
// library's threads down: calls both ways go on.
TEST_F(CoreCallTest, ThrowingTraceHookChangesNothing) {
  Connect(Context(), [](const TraceEvent&) { throw std::runtime_error("hook"); });
  auto call = std::async(std::launch::async, [&] { return core_->Call("E.M"); });
  Answer("[1]");
  EXPECT_TRUE(call.get());
  peer_->WriteLine(R"({"type":1,"id":3,"method":"Calc.Div","args":[9,3],"result":null,"error":""})");
  EXPECT_EQ(peer_->ReadLine(), R"({"type":2,"id":3,"method":"","args":null,"result":[3],"error":""})");
}

// An IpcCommon that knows nothing of per-call contexts still serves the
// context forms: one that cannot end changes nothing, any other refuses the
// call rather than ignore its bound.
TEST(IpcCommonTest, DefaultPerCallContextFormsNeverIgnoreABound) {
  struct Echo final : IpcCommon {
    std::expected<Vals, Error> Call(std::string_view method, Vals params) override {
      ++calls;
      if (params) params->push_back(Value(std::string(method)));
      return params;
    }
    Value ConvType(ParamKind, Value::Kind, Value arg) const override { return arg; }
    using IpcCommon::Call;
    int calls = 0;
  } echo;
  auto plain = echo.Call(Context(), "E.M", 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(**plain, (std::vector<Value>{Value(1), Value("E.M")}));
  auto future = echo.CallAsync(Context(), "E.M");
  EXPECT_TRUE(future.Get());
  auto bounded = RemoteCall<Vals>(echo, Context::WithTimeout(1h), "E.M", 1);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "call to E.M failed: per-call contexts are not supported by this IpcCommon");
  EXPECT_FALSE(echo.CallAsync(Context::WithCancel(), "E.M").Get());
  EXPECT_EQ(echo.calls, 2);
}

}  // namespace
}  // namespace velmor::ipc
