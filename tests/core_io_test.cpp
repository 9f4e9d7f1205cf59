// The connection core's reading, writing and waking under pressure, over a
// real socketpair: blocked writes, peers that stop reading or go away,
// floods of incoming calls, deadlines during writes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "connection/context_access.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/base64.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTerminated = "call cancelled due to ipc termination";

struct IoApi {
  Connection* core = nullptr;

  std::tuple<std::string, Error> Text(std::int64_t n) {
    return {std::string(static_cast<std::size_t>(n), 't'), Error()};
  }
  std::tuple<double, Error> Number(std::string which) {
    if (which == "nan") return {std::numeric_limits<double>::quiet_NaN(), Error()};
    return {which == "-inf" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(),
            Error()};
  }
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  // Blocks until released, or let through by Pass; answers the size of its
  // argument. Keeps the most calls it ran at once and, with sampleThreads,
  // the most threads the process had as one began.
  std::tuple<std::int64_t, Error> Hold(std::string pad) {
    const std::size_t threads = sampleThreads ? ThreadCount() : 0;
    std::unique_lock lock(mu);
    ++held;
    mostHolding = std::max(mostHolding, ++holding);
    threadsAtStart = std::max(threadsAtStart, threads);
    cv.notify_all();
    cv.wait(lock, [&] { return released || passes > 0; });
    if (!released) --passes;
    --holding;
    return {static_cast<std::int64_t>(pad.size()), Error()};
  }
  // Lets one Hold call through.
  void Pass() {
    {
      std::lock_guard lock(mu);
      ++passes;
    }
    cv.notify_all();
  }
  // Calls back into the peer ("Peer.Twice") and answers its result.
  std::tuple<std::int64_t, Error> Nested(std::int64_t n) {
    auto r = core->Call("Peer.Twice", n);
    {
      std::lock_guard lock(mu);
      ++nestedDone;
    }
    cv.notify_all();
    if (!r) return {0, r.error()};
    const double* twice = r->has_value() && !(*r)->empty() ? (**r)[0].ifDouble() : nullptr;
    if (!twice) return {0, Error::New("no number from Peer.Twice")};
    return {static_cast<std::int64_t>(*twice), Error()};
  }
  // Makes a call of its own on another thread and returns once the peer
  // has seen it (told by Release-like ProceedOut), leaving that call waiting.
  Error CallOutAndReturn() {
    outCaller = std::thread([this] { (void)core->Call("Peer.Echo", "out"); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return proceedOut || released; });
    return {};
  }
  void ProceedOut() {
    {
      std::lock_guard lock(mu);
      proceedOut = true;
    }
    cv.notify_all();
  }
  // Runs until its context ends (or release), and answers with the end.
  Error WaitForEnd(const Context& ctx) {
    if (!WaitUntil([&] { return bool(ctx.Err()); }, kLiveness)) return Error::New("the context never ended");
    return ctx.Err();
  }
  // Runs until its context ends. The thread that ends it is held in the
  // act until incoming call `other` has finished (answered, or failed to;
  // as the trace tells, see NoteTrace): a test can thus make closeConn, which
  // ends this context as the last thing before it closes the socket, wait
  // for an answer that its end brought about.
  Error HoldTheClose(const Context& ctx, std::int64_t other) {
    struct Holder final : detail::ContextWaiter {
      Holder(IoApi& owner, std::int64_t id) : api(owner), other(id) {}
      void onContextEnded() override {
        std::unique_lock lock(api.mu);
        const bool done = api.cv.wait_for(lock, kLiveness, [&] { return api.finished.contains(other); });
        api.closeHeld = done ? "until the other call finished" : "the other call never finished";
      }
      IoApi& api;
      const std::int64_t other;
    };
    // Kept by the endpoint, not by this call: the context holds its waiters
    // weakly, and this call may see its context end and return before the
    // thread that ended it comes to the waiter.
    auto holder = std::make_shared<Holder>(*this, other);
    if (!detail::ContextAccess::AddWaiter(ctx, holder))
      return Error::New("the context had ended before the call began");
    {
      std::lock_guard lock(mu);
      closeHolder = std::move(holder);
      ++held;
    }
    cv.notify_all();
    return WaitForEnd(ctx);
  }
  // The core's trace, for tests that wait for incoming calls to finish.
  void NoteTrace(const TraceEvent& event) {
    if (event.kind != TraceEvent::Kind::kIncomingFinished) return;
    {
      std::lock_guard lock(mu);
      finished.insert(event.id);
    }
    cv.notify_all();
  }
  // Blocks until three Nested calls have finished (or release).
  Error AfterNested() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return nestedDone >= 3 || released; });
    return nestedDone >= 3 ? Error() : Error::New("nested calls never finished");
  }

  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLiveness, [&] { return held >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<detail::ContextWaiter> closeHolder;  // HoldTheClose's, for the endpoint's life
  int held = 0;
  int passes = 0;       // Hold calls still to let through
  int holding = 0;      // Hold calls running now
  int mostHolding = 0;  // the most that ran at once
  std::atomic<bool> sampleThreads{false};
  std::size_t threadsAtStart = 0;
  int nestedDone = 0;
  bool released = false;
  // What each parameter form makes of long Base64 texts (see
  // LongBase64TextsReachEachParameterAsItWants): the kind of a blob's data
  // given to a Value parameter, the text given to a text parameter, the
  // kind of the string inside a list given to a Value parameter, the bytes
  // of a Blob parameter.
  std::tuple<Value::List, Error> Forms(Value blob, std::string text, Value list, Blob bytes) {
    const Value& data = (**blob.ifObject()).at("d");
    const Value& inList = (**list.ifList()).front();
    return {Value::List{Value(KindName(data.kind())), Value(std::move(text)), Value(KindName(inList.kind())),
                        Value(std::move(bytes.bytes))},
            Error()};
  }
  bool proceedOut = false;
  std::string closeHeld;            // how HoldTheClose's holder let go, once it did
  std::set<std::int64_t> finished;  // incoming calls traced as finished
  std::thread outCaller;            // joined once the connection is closed
};
VELMOR_IPC_ENDPOINT(IoApi, Text, Number, Div, Hold, Nested, AfterNested, CallOutAndReturn, WaitForEnd, HoldTheClose,
                    Forms)

std::string callLine(std::int64_t id, const std::string& method, Vals args) {
  std::string line;
  EXPECT_FALSE(EncodeMessage(Message{MsgCall, id, method, std::move(args), std::nullopt, ""}, line));
  return line;
}

Message response(std::int64_t id, Vals result) {
  return Message{MsgResponse, id, "", std::nullopt, std::move(result), ""};
}

// The first argument of a call as a number (the tests tag calls with it).
double tagOf(const Message& msg) {
  const double* tag = msg.Args && !msg.Args->empty() ? (*msg.Args)[0].ifDouble() : nullptr;
  return tag ? *tag : -1000;
}

class CoreIoTest : public ::testing::Test {
 protected:
  using Result = std::shared_future<std::expected<Vals, Error>>;

  // A fresh core and peer; `coreSendBuffer` caps the core's socket send
  // buffer (0: the system's default); `hook` traces the core.
  void Connect(Context ctx = Context(), IncomingCallLimits limits = {}, int coreSendBuffer = 0,
               TraceHook hook = nullptr) {
    Disconnect();
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    if (coreSendBuffer > 0) ShrinkSendBuffer(pair->first.fd(), coreSendBuffer);
    api_ = std::make_unique<IoApi>();
    core_ = std::make_unique<Connection>(mapTypeNames(api_.get()), "/unused.sock", std::move(ctx), limits);
    api_->core = core_.get();
    core_->setTrace(std::move(hook));
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }
  // Ends whatever a test left waiting: releases held calls, closes the
  // connection, then waits for every call and incoming call.
  void Disconnect() {
    if (api_) api_->Release();
    if (core_) core_->closeConn();
    if (api_ && api_->outCaller.joinable()) api_->outCaller.join();
    calls_.clear();
    core_.reset();
    peer_.reset();
    api_.reset();
  }
  void TearDown() override { Disconnect(); }

  // Runs a Call on a thread of its own; Disconnect waits for it.
  Result Launch(std::string method, Vals args) {
    Result call = std::async(std::launch::async, [this, method = std::move(method), args = std::move(args)]() mutable {
                    return core_->Call(method, std::move(args));
                  }).share();
    calls_.push_back(call);
    return call;
  }

  std::int64_t NextId() { return ConnectionAccess::idsIssued(*core_); }

  // Waits (bounded) until processingCalls equals `want`; returns its value.
  std::int64_t ProcessingReaches(std::int64_t want) {
    (void)WaitUntil([&] { return core_->processingCount() == want; }, kLiveness);
    return core_->processingCount();
  }

  // Waits (until `deadline`, kLiveness by default) until the core's writer
  // holds `want` lines, the one being written included: senders queue in the
  // order the test waits for.
  bool QueuedLinesReach(std::size_t want, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    const auto deadline = until.value_or(std::chrono::steady_clock::now() + kLiveness);
    return WaitUntil([&] { return ConnectionAccess::queuedLines(*core_) == want; },
                     deadline - std::chrono::steady_clock::now());
  }

  bool ReadEnded() {
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    WakeGroup& group = *core_->events();
    MutexLock lock(group.mu);
    while (!core_->readEndedLocked(group)) {
      if (!group.cv.waitUntil(lock, deadline)) return core_->readEndedLocked(group);
    }
    return true;
  }

  std::unique_ptr<IoApi> api_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
  std::vector<Result> calls_;
};

// A sender is not held by other senders' writes: once its own line is
// written and answered it returns, while a later sender's write stays
// blocked on a peer that does not read it.
TEST_F(CoreIoTest, CallerReturnsOnceItsOwnLineIsWritten) {
  Connect();
  const std::string big(8 << 20, 'x');  // far more than the socket holds
  std::map<std::string, Result> calls;
  calls["X"] = Launch("Peer.Echo", Vals({Value("X"), Value(big)}));
  ASSERT_TRUE(peer_->WaitUnread()) << "X's write has begun, and cannot finish before the peer reads";
  calls["A"] = Launch("Peer.Echo", Vals({Value("A")}));
  ASSERT_TRUE(QueuedLinesReach(2)) << "A queues behind X, before B";
  calls["B"] = Launch("Peer.Echo", Vals({Value("B"), Value(big)}));
  ASSERT_TRUE(QueuedLinesReach(3)) << "B queues before the peer reads";

  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    const std::string tag = *(*msg->Args)[0].ifText();
    if (i == 0) {
      ASSERT_EQ(tag, "X");
    }
    answered.insert(tag);
    peer_->WriteMessage(response(msg->Id, std::vector<Value>{Value(tag)}));
  }
  for (const auto& [tag, call] : calls) {
    if (answered.contains(tag)) {
      EXPECT_EQ(Outcome(call), "[\"" + tag + "\"]") << tag << "'s line was read and answered";
    } else {
      EXPECT_EQ(Outcome(call, 0ms), "<still waiting>") << tag << "'s line was never read";
    }
  }
}

// An incoming call counts as processing only until its own response line is
// written, not while it writes other calls' responses.
TEST_F(CoreIoTest, IncomingCallStopsCountingOnceItsResponseIsWritten) {
  Connect();
  const std::int64_t big = 8 << 20;
  peer_->WriteLine(callLine(1, "IoApi.Text", std::vector<Value>{Value(big)}));
  ASSERT_TRUE(peer_->WaitUnread()) << "X's response is being written and cannot finish before the peer reads";
  peer_->WriteLine(callLine(2, "IoApi.Text", std::vector<Value>{Value(1)}));
  ASSERT_TRUE(QueuedLinesReach(2)) << "S's response queues before B's";
  peer_->WriteLine(callLine(3, "IoApi.Text", std::vector<Value>{Value(big)}));
  ASSERT_TRUE(QueuedLinesReach(3)) << "B's task has run and its response is queued";

  std::set<std::int64_t> read;
  while (!read.contains(1) || !read.contains(2)) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->Type, MsgResponse);
    read.insert(msg->Id);
  }
  const auto unread = static_cast<std::int64_t>(3 - read.size());
  EXPECT_EQ(ProcessingReaches(unread), unread) << "only calls whose responses are still unwritten count";
}

// Each sender gets the outcome of its own line: lines the peer read are
// answered, even when lines written after them fail because the peer left.
TEST_F(CoreIoTest, EachSenderGetsTheOutcomeOfItsOwnLine) {
  Connect(Context(), {}, 64 * 1024);  // a small socket: the queued lines cannot all fit
  const std::string big(8 << 20, 'x'), small(16 * 1024, 's');
  auto first = Launch("Peer.Echo", Vals({Value(-1), Value(big)}));
  ASSERT_TRUE(peer_->WaitUnread()) << "the big write has begun";
  constexpr int kSmall = 15;
  std::vector<Result> smalls;
  for (int i = 0; i < kSmall; ++i) smalls.push_back(Launch("Peer.Echo", Vals({Value(i), Value(small)})));
  ASSERT_TRUE(QueuedLinesReach(1 + kSmall)) << "every small line queues behind the big one";

  // The peer reads the big line and three small ones, answers them, leaves.
  std::set<int> read;
  for (int i = 0; i < 4; ++i) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    const int tag = static_cast<int>(tagOf(*msg));
    if (i == 0) {
      ASSERT_EQ(tag, -1) << "the big line comes first";
    }
    read.insert(tag);
    peer_->WriteMessage(response(msg->Id, std::vector<Value>{Value(tag)}));
  }
  peer_->Close();

  const auto until = std::chrono::steady_clock::now() + kLiveness;
  EXPECT_EQ(Outcome(first, until), "[-1]");
  for (int i = 0; i < kSmall; ++i) {
    const std::string outcome = Outcome(smalls[static_cast<std::size_t>(i)], until);
    if (read.contains(i)) {
      EXPECT_EQ(outcome, "[" + std::to_string(i) + "]") << "call " << i << "'s line was read and answered";
    } else {
      EXPECT_TRUE(outcome.starts_with("error: send call: write message: ") ||
                  outcome == std::string("error: ") + kTerminated)
          << "call " << i << ": " << outcome;
    }
  }
}

// However reading ends, waiting calls fail at once with the termination
// text, and so does every later call, without taking an id or writing a
// line. Only errors that are not the peer's plain departure are raised.
TEST_F(CoreIoTest, EveryEndOfReadingFailsWaitingAndLaterCalls) {
  enum class How { EndOfStream, Reset, Undecodable, CloseConn };
  struct Case {
    const char* name;
    How how;
    const char* raised;  // nullptr: nothing; else the raised error's prefix
  };
  const std::vector<Case> cases = {
      {"peer closes", How::EndOfStream, nullptr},
      // The peer leaves with our line unread, which resets the connection:
      // still only its end of stream.
      {"peer closes with data unread", How::Reset, nullptr},
      {"undecodable line", How::Undecodable, "unmarshal message: "},
      {"closeConn", How::CloseConn, "read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    auto waiting = Launch("Peer.Wait", Vals{});
    ASSERT_TRUE(peer_->WaitUnread());
    if (c.how != How::Reset) {
      ASSERT_TRUE(peer_->ReadMessage());
    }
    switch (c.how) {
      case How::EndOfStream:
        peer_->Close();  // shuts the socket down: an end of stream
        break;
      case How::Reset:
        peer_.reset();  // closes the descriptor with data unread
        break;
      case How::Undecodable:
        peer_->WriteLine("{not json");
        break;
      case How::CloseConn:
        core_->closeConn();
        break;
    }
    EXPECT_EQ(Outcome(waiting), std::string("error: ") + kTerminated);
    ASSERT_TRUE(ReadEnded());
    Error raised = core_->takeInternalError().value_or(Error());
    if (c.raised) {
      EXPECT_TRUE(raised.message().starts_with(c.raised)) << raised.message();
    } else {
      EXPECT_FALSE(raised) << raised.message();
    }

    const std::int64_t idsBefore = NextId();
    EXPECT_EQ(Outcome(Launch("Peer.Later", Vals{})), std::string("error: ") + kTerminated);
    EXPECT_EQ(NextId(), idsBefore) << "a call after the end takes no id";
    if (c.how == How::Undecodable || c.how == How::CloseConn) {
      EXPECT_EQ(peer_->Unread(), 0u) << "a call after the end writes nothing";
    }
  }
}

// A result that cannot be encoded is still answered, with the encoding
// failure as its error, so the caller on the other side does not wait
// forever; the failure is raised here too.
TEST_F(CoreIoTest, UnencodableResultIsAnsweredWithTheEncodingError) {
  Connect();
  const std::vector<std::string> values = {"nan", "+inf", "-inf"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const std::string id = std::to_string(i);
    peer_->WriteLine(callLine(static_cast<std::int64_t>(i), "IoApi.Number", std::vector<Value>{Value(values[i])}));
    const std::string line = peer_->ReadLine();
    EXPECT_TRUE(line.starts_with(R"({"type":2,"id":)" + id +
                                 R"(,"method":"","args":null,"result":null,"error":"marshal message: )") &&
                line.ends_with(R"("})"))
        << line;
    EXPECT_TRUE(NextRaised(*core_).message().starts_with("send response for id=" + id + ": marshal message: "));
  }
}

// Incoming calls run on a bounded number of threads: a peer that floods
// calls to a method that blocks does not get a thread per call. The calls
// are let through one at a time, each once the one before has started in
// its place, so every call begins while all the others that have begun
// still block; the threads are counted as each one begins, and once all are
// answered (the workers that ran them are idle then, not gone).
TEST_F(CoreIoTest, FloodOfBlockingCallsUsesBoundedThreads) {
  if (ThreadCount() == 0) GTEST_SKIP() << "no /proc/self/task to count threads";
  constexpr int kMaxThreads = 8, kCalls = 1000;
  Connect(Context(), IncomingCallLimits{.maxThreads = kMaxThreads});
  api_->sampleThreads = true;
  const std::size_t before = ThreadCount();
  std::string lines;
  for (int i = 0; i < kCalls; ++i) lines += callLine(i, "IoApi.Hold", std::vector<Value>{Value("")}) + "\n";
  // Written on a thread of its own: the socket takes more of it as calls
  // finish. The answers are read as they come: a call whose answer cannot
  // be written keeps its thread.
  auto sent = std::async(std::launch::async, [&] { return peer_->SendRaw(lines); });
  auto answered = std::async(std::launch::async, [&] {
    std::set<std::int64_t> ids;
    while (ids.size() < static_cast<std::size_t>(kCalls)) {
      auto msg = peer_->ReadMessage();
      if (!msg) break;
      ids.insert(msg->Id);
    }
    return ids.size();
  });
  ASSERT_TRUE(api_->WaitHeld(kMaxThreads));
  for (int started = kMaxThreads; started < kCalls; ++started) {
    api_->Pass();
    ASSERT_TRUE(api_->WaitHeld(started + 1)) << started << " calls began";
  }
  api_->Release();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(answered.get(), static_cast<std::size_t>(kCalls)) << "calls answered";
  std::size_t peak = ThreadCount();
  std::lock_guard lock(api_->mu);
  peak = std::max(peak, api_->threadsAtStart);
  // The calls running at once, on the pool's threads or on the one that
  // read them. Besides them: at most one stand-by per call run by the thread
  // that read it (one of which reads on), the pool's watcher, and this
  // test's two threads.
  EXPECT_LE(api_->mostHolding, kMaxThreads);
  EXPECT_LE(peak, before + 2 * kMaxThreads + 3) << "threads before the flood: " << before;
}

// While the queue of calls waiting for a thread is full, the connection is
// not read: a peer that keeps writing calls is held back by the socket
// instead of making this side buffer them. The calls let in still run.
TEST_F(CoreIoTest, FullCallQueueHoldsBackAPeerThatKeepsWriting) {
  Connect(Context(), IncomingCallLimits{.maxThreads = 2, .maxQueuedCalls = 4, .maxQueuedBytes = 256 * 1024});
  const std::string pad(64 * 1024, 'p');
  constexpr std::size_t kCap = 32 << 20;
  std::size_t written = 0;
  std::int64_t calls = 0;
  std::string rest;  // the part of the current line the socket has not taken
  while (written < kCap) {
    if (rest.empty()) rest = callLine(calls++, "IoApi.Hold", std::vector<Value>{Value(pad)}) + "\n";
    auto n = peer_->TryWrite(rest);
    ASSERT_TRUE(n);
    if (*n == 0) {
      if (!peer_->WaitWritable(1s)) break;  // held back for a whole second
      continue;
    }
    written += *n;
    rest.erase(0, *n);
  }
  EXPECT_LT(written, std::size_t{4} << 20) << "this side kept reading calls it cannot run yet";

  api_->Release();
  ASSERT_FALSE(peer_->SendRaw(rest));  // the rest of the line the socket took in part
  std::set<std::int64_t> answered;
  while (answered.size() < static_cast<std::size_t>(calls)) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg) << answered.size() << " of " << calls << " calls answered";
    ASSERT_EQ(msg->Result, (std::vector<Value>{Value(double(pad.size()))}));
    answered.insert(msg->Id);
  }
}

// The thread that reads a call runs it; a call that blocks does not hold up
// the calls read with it in the same chunk, nor later ones, nor responses to
// this side's own calls: another thread takes the reading over meanwhile.
// Repeated, since which thread ends up reading varies from run to run.
TEST_F(CoreIoTest, BlockingCallDoesNotHoldUpTheCallsReadWithItOrAfterIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Connect();
    // One write: the blocking call first, the short ones behind it in the
    // same chunk.
    std::string lines = callLine(0, "IoApi.Hold", std::vector<Value>{Value("xy")}) + "\n";
    for (int i = 1; i <= 16; ++i) lines += callLine(i, "IoApi.Div", std::vector<Value>{Value(10 * i), Value(2)}) + "\n";
    ASSERT_FALSE(peer_->SendRaw(lines));
    ASSERT_TRUE(api_->WaitHeld(1));
    std::set<std::int64_t> answered;
    while (answered.size() < 16) {
      auto msg = peer_->ReadMessage();
      ASSERT_TRUE(msg) << answered.size() << " of 16 short calls answered";
      ASSERT_EQ(msg->Type, MsgResponse);
      ASSERT_NE(msg->Id, 0) << "the blocked call answered before its release";
      EXPECT_EQ(msg->Result, (std::vector<Value>{Value(5.0 * static_cast<double>(msg->Id))}));
      answered.insert(msg->Id);
    }
    // A later call, and a response to a call of this side's, still get
    // through while the first one blocks.
    auto own = Launch("Peer.Echo", Vals({Value("own")}));
    auto outgoing = peer_->ReadMessage();
    ASSERT_TRUE(outgoing);
    peer_->WriteLine(callLine(17, "IoApi.Div", std::vector<Value>{Value(9), Value(3)}));
    peer_->WriteMessage(response(outgoing->Id, std::vector<Value>{Value("own")}));
    auto later = peer_->ReadMessage();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->Id, 17);
    EXPECT_EQ(later->Result, (std::vector<Value>{Value(3.0)}));
    auto ownResult = own.get();
    ASSERT_TRUE(ownResult) << ownResult.error().message();
    EXPECT_EQ(*ownResult, (std::vector<Value>{Value("own")}));

    api_->Release();
    auto held = peer_->ReadMessage();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Id, 0);
    EXPECT_EQ(held->Result, (std::vector<Value>{Value(2.0)}));
  }
}

// Answers to calls read together may leave together, but none waits for
// more input: an answer whose call was followed by only part of the next
// line still goes out, and every answered call stops counting as
// processing (which Stop relies on).
TEST_F(CoreIoTest, AnswersOfCallsReadTogetherAllGoOutAndStopCounting) {
  Connect();
  std::string lines;
  for (int i = 1; i <= 8; ++i) lines += callLine(i, "IoApi.Div", std::vector<Value>{Value(4 * i), Value(2)}) + "\n";
  const std::string last = callLine(9, "IoApi.Div", std::vector<Value>{Value(90), Value(10)}) + "\n";
  const std::size_t half = last.size() / 2;
  ASSERT_FALSE(peer_->SendRaw(lines + last.substr(0, half)));
  std::set<std::int64_t> answered;
  while (answered.size() < 8) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg) << answered.size() << " of 8 answered while the next line is incomplete";
    EXPECT_EQ(msg->Result, (std::vector<Value>{Value(2.0 * static_cast<double>(msg->Id))}));
    answered.insert(msg->Id);
  }
  ASSERT_FALSE(peer_->SendRaw(last.substr(half)));
  auto ninth = peer_->ReadMessage();
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->Id, 9);
  EXPECT_EQ(ninth->Result, (std::vector<Value>{Value(9.0)}));
  EXPECT_EQ(ProcessingReaches(0), 0);
}

// A large answer is written in pieces while it is encoded; on the wire it
// is the very line the plain encoder makes, and answers made before it
// still come first.
TEST_F(CoreIoTest, LargeAnswerInPiecesIsThePlainLine) {
  Connect();
  constexpr std::int64_t kSize = 20 << 20;
  ASSERT_FALSE(peer_->SendRaw(callLine(1, "IoApi.Div", std::vector<Value>{Value(8), Value(2)}) + "\n" +
                              callLine(2, "IoApi.Text", std::vector<Value>{Value(kSize)}) + "\n"));
  auto first = peer_->ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, 1);
  const std::string line = peer_->ReadLine();
  auto expected =
      EncodeMessage(Message{MsgResponse, 2, "", std::nullopt,
                            std::vector<Value>{Value(std::string(static_cast<std::size_t>(kSize), 't'))}, ""});
  ASSERT_TRUE(expected);
  EXPECT_TRUE(line == *expected) << "the pieced answer differs from the plain line (" << line.size() << " bytes, "
                                 << expected->size() << " expected)";
}

// Long Base64 texts are decoded while their line comes in; each consumer
// still gets the form it asked for: a Value parameter a blob's data as the
// bytes (the form a blob has in-process) but every other text as text, a
// text parameter the text, a Blob parameter the bytes; on the calling side
// Call the texts of the answer, and RemoteCall<Bytes> the bytes.
TEST_F(CoreIoTest, LongBase64TextsReachEachParameterAsItWants) {
  Connect();
  constexpr std::size_t kSize = 3 << 20;
  Bytes data(kSize);
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  std::string text;
  Base64Append(data, text);
  auto blob = [&] { return Value(Value::Object{{"d", Value(text)}, {"t", Value("blob")}}); };
  ASSERT_FALSE(peer_->SendRaw(
      callLine(1, "IoApi.Forms", std::vector<Value>{blob(), Value(text), Value(Value::List{Value(text)}), blob()}) +
      "\n"));
  auto answer = peer_->ReadMessage();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Error, "");
  ASSERT_TRUE(answer->Result && answer->Result->size() == 1);
  const auto& forms = **answer->Result->front().ifList();
  ASSERT_EQ(forms.size(), 4u);
  EXPECT_EQ(*forms[0].ifText(), "byte string");
  EXPECT_TRUE(forms[1] == Value(text));
  EXPECT_EQ(*forms[2].ifText(), "text");
  EXPECT_TRUE(forms[3] == Value(text));  // bytes go out as their Base64 text

  // The calling side.
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "RemoteCall<Bytes>" : "Call");
    const std::int64_t id = NextId();
    std::future<void> answered = std::async(std::launch::async, [&] {
      auto call = peer_->ReadMessage();
      ASSERT_TRUE(call);
      ASSERT_FALSE(peer_->Send(response(call->Id, std::vector<Value>{Value(text), Value(text)})));
    });
    if (typed) {
      auto bytes = RemoteCall<Bytes>(*core_, "Peer.Data");
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_TRUE(*bytes == data);
    } else {
      auto vals = core_->Call("Peer.Data", Vals(std::vector<Value>{}));
      ASSERT_TRUE(vals) << vals.error().message();
      ASSERT_EQ(vals->value().size(), 2u);
      EXPECT_TRUE((**vals)[0] == Value(text));
      EXPECT_TRUE((**vals)[1] == Value(text));
    }
    answered.get();
    EXPECT_EQ(NextId(), id + 1);
  }
}

// An answer left waiting for the next one goes out even when a caller of
// this side took the reading over while the call ran and keeps it (its own
// answer does not come until the peer has ours), and also when the
// connection then ends: the call stops counting as processing either way.
// Repeated, since the caller takes the turn only in most runs.
TEST_F(CoreIoTest, AnswerLeftWaitingGoesOutWhileACallerHoldsTheReading) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Connect();
    const std::string next = callLine(2, "IoApi.Div", std::vector<Value>{Value(6), Value(3)}) + "\n";
    // The call, then part of the next line: its answer may wait for that one's.
    ASSERT_FALSE(peer_->SendRaw(callLine(1, "IoApi.CallOutAndReturn", std::nullopt) + "\n" + next.substr(0, 10)));
    auto out = peer_->ReadMessage();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Method, "Peer.Echo");
    api_->ProceedOut();
    auto answer = peer_->ReadMessage();
    ASSERT_TRUE(answer) << "the answer waits for the rest of the next line";
    EXPECT_EQ(answer->Id, 1);
    peer_->Close();  // the call out is never answered; the connection ends
    EXPECT_EQ(ProcessingReaches(0), 0);
  }
}

std::string cancelLine(std::int64_t id, std::string_view why) {
  return R"({"type":3,"id":)" + std::to_string(id) + R"(,"method":"","args":null,"result":null,"error":")" +
         std::string(why) + R"("})";
}

// A caller's cancel ends the context of the method it names with the
// caller's kind; a cancel for a call that is not running changes nothing
// and is no fault; the context is not an argument on the wire.
TEST_F(CoreIoTest, CancelEndsTheNamedCallsContextWithTheCallersKind) {
  Connect();
  for (std::string_view why : {"context canceled", "context deadline exceeded"}) {
    SCOPED_TRACE(why);
    peer_->WriteLine(callLine(1, "IoApi.WaitForEnd", std::nullopt));
    peer_->WriteLine(cancelLine(99, why));  // no such call
    peer_->WriteLine(callLine(2, "IoApi.Div", std::vector<Value>{Value(9), Value(3)}));
    auto div = peer_->ReadMessage();
    ASSERT_TRUE(div);
    EXPECT_EQ(div->Id, 2) << "the waiting call answered before its cancel";
    peer_->WriteLine(cancelLine(1, why));
    auto ended = peer_->ReadMessage();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->Id, 1);
    EXPECT_EQ(ended->Error, why);
    peer_->WriteLine(cancelLine(1, why));  // finished by now
  }
  peer_->WriteLine(callLine(3, "IoApi.WaitForEnd", std::vector<Value>{Value(1)}));
  auto count = peer_->ReadMessage();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Error, "args count mismatch: expected 0, got 1");
  EXPECT_FALSE(core_->takeInternalError());
}

// A call that gives up by its own context after its line went out tells the
// other side, with why; the connection's end tells nothing (checked by
// the line that follows being the next call's).
TEST_F(CoreIoTest, CallThatGivesUpSendsACancelWithItsKind) {
  Connect();
  struct Case {
    Context ctx;
    bool cancel;
    std::string_view why;
  };
  const Case cases[] = {{Context::WithTimeout(50ms), false, "context deadline exceeded"},
                        {Context::WithCancel(), true, "context canceled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto call = std::async(std::launch::async, [&] { return core_->Call(c.ctx, "Peer.Never"); });
    auto line = peer_->ReadMessage();
    ASSERT_TRUE(line);
    if (c.cancel) c.ctx.Cancel();
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.why);
    EXPECT_EQ(peer_->ReadAnyLine(), cancelLine(line->Id, c.why));
  }
  auto pending = std::async(std::launch::async, [&] { return core_->Call("Peer.Never"); });
  ASSERT_TRUE(peer_->ReadMessage());
  core_->closeConn();
  EXPECT_EQ(pending.get().error().message(), kTerminated);
}

// Calls waiting for a thread do not stop responses to this side's own calls
// from being read: nested calls below the thread limit complete, though the
// calls queued behind them wait for those very nested calls.
TEST_F(CoreIoTest, NestedCallsBelowTheThreadLimitCompleteWithCallsQueuedBehind) {
  Connect(Context(), IncomingCallLimits{.maxThreads = 4});
  for (int i = 0; i < 3; ++i) peer_->WriteLine(callLine(i, "IoApi.Nested", std::vector<Value>{Value(i)}));
  for (int i = 0; i < 20; ++i) peer_->WriteLine(callLine(100 + i, "IoApi.AfterNested", std::nullopt));
  int nestedAnswered = 0;
  std::map<std::int64_t, Message> responses;
  while (responses.size() < 23) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg) << responses.size() << " of 23 answered";
    if (msg->Type == MsgCall) {
      ASSERT_EQ(msg->Method, "Peer.Twice");
      peer_->WriteMessage(response(msg->Id, std::vector<Value>{Value(2 * tagOf(*msg))}));
      ++nestedAnswered;
    } else {
      responses[msg->Id] = std::move(*msg);
    }
  }
  EXPECT_EQ(nestedAnswered, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(responses[i].Error, "");
    EXPECT_EQ(responses[i].Result, (std::vector<Value>{Value(2.0 * i)}));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(responses[100 + i].Error, "") << "call " << 100 + i;
}

// Every thread allowed runs a call that blocks, and a call read after them
// waits for a thread: reading still goes on, so callers of this side get
// their answers, also one that fell asleep while another caller read for
// both and then left with its own answer. No more calls run at once than
// allowed, counting those run by the thread that read them.
TEST_F(CoreIoTest, CallersGetTheirAnswersWhileEveryThreadAllowedServesABlockedCall) {
  Connect(Context(), IncomingCallLimits{.maxThreads = 1});
  peer_->WriteLine(callLine(1, "IoApi.Hold", std::vector<Value>{Value("a")}));
  ASSERT_TRUE(api_->WaitHeld(1));
  peer_->WriteLine(callLine(2, "IoApi.Hold", std::vector<Value>{Value("bb")}));
  // The second call has been read: it runs (one too many), or waits.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(api_->mu);
        return api_->held == 2 || ConnectionAccess::queuedCalls(*core_) == 1;
      },
      kLiveness));
  // One caller reads for both, or the reading thread does; the second one
  // sleeps until its answer is in.
  Result first = Launch("Peer.Echo", Vals({Value("first")}));
  auto firstLine = peer_->ReadMessage();
  ASSERT_TRUE(firstLine);
  Result second = Launch("Peer.Echo", Vals({Value("second")}));
  auto secondLine = peer_->ReadMessage();
  ASSERT_TRUE(secondLine);
  ASSERT_TRUE(WaitUntil([&] { return ConnectionAccess::sleepers(*core_) >= 1; }, kLiveness));
  peer_->WriteMessage(response(firstLine->Id, *firstLine->Args));
  EXPECT_EQ(Outcome(first), "[\"first\"]");
  peer_->WriteMessage(response(secondLine->Id, *secondLine->Args));
  EXPECT_EQ(Outcome(second), "[\"second\"]");

  api_->Release();
  std::map<std::int64_t, Vals> answers;
  while (answers.size() < 2) {
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg) << answers.size() << " of 2 held calls answered";
    answers[msg->Id] = msg->Result;
  }
  EXPECT_EQ(answers[1], (std::vector<Value>{Value(1.0)}));
  EXPECT_EQ(answers[2], (std::vector<Value>{Value(2.0)}));
  std::lock_guard lock(api_->mu);
  EXPECT_EQ(api_->mostHolding, 1) << "more calls ran at once than allowed";
}

// A call's deadline bounds it while its line waits to be written or is
// being written. A line left half-written makes the connection unusable.
TEST_F(CoreIoTest, DeadlineEndsCallsWhoseLinesCannotBeWritten) {
  Vals huge = std::vector<Value>{Value(std::string(64 << 20, 'h'))};
  // The deadline must pass while the big line is being written and the
  // small one waits behind it: 500 ms after the big line has been encoded,
  // which takes a while on a slow or instrumented build.
  const auto encodeStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(EncodeMessage(Message{MsgCall, 0, "Peer.Echo", huge, std::nullopt, ""}));
  const auto encodeTime = std::chrono::steady_clock::now() - encodeStart;
  const auto deadline = std::chrono::steady_clock::now() + 2 * encodeTime + 500ms;
  Connect(Context::WithDeadline(deadline));
  auto big = Launch("Peer.Echo", std::move(huge));
  ASSERT_TRUE(peer_->WaitUnread()) << "the big write has begun";
  auto small = Launch("Peer.Echo", Vals({Value("s")}));
  // The small line queues behind the big one before the deadline.
  if (!QueuedLinesReach(2, deadline)) GTEST_SKIP() << "the setup outlasted the deadline";
  EXPECT_EQ(Outcome(big), "error: context deadline exceeded");
  EXPECT_EQ(Outcome(small), "error: context deadline exceeded");
  if (HasFailure()) return;
  // The half-written line closed the connection, and says so.
  EXPECT_TRUE(NextRaised(*core_).message().find("abandoned part-way") != std::string::npos);
  EXPECT_EQ(core_->pendingCount(), 0u);
  EXPECT_TRUE(ConnectionAccess::connClosed(*core_));
  EXPECT_EQ(Outcome(Launch("Peer.Echo", Vals{})), std::string("error: ") + kTerminated);
}

// Many callers both ways while the connection dies at a random moment, in a
// random way: every call ends, in bounded time, with its correct result or a
// failure that says the connection ended; so does every incoming call.
TEST_F(CoreIoTest, CallsBothWaysEndWhenTheConnectionDiesAtRandom) {
  std::uint64_t baseSeed = std::random_device()();
  if (const char* fixed = std::getenv("VELMOR_STRESS_SEED")) baseSeed = std::strtoull(fixed, nullptr, 10);
  enum How { PeerCloses, PeerStopsWriting, TornLine, CoreCloses, kHows };
  const char* const howNames[] = {"peer closes", "peer shuts its writing side", "peer leaves mid-line", "core closes"};
  constexpr int kRounds = 4, kCoreCallers = 6, kPeerCallers = 4;
  constexpr auto kBound = 20s;

  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t seed = baseSeed + static_cast<std::uint64_t>(round);
    std::mt19937_64 rng(seed);
    const How how = static_cast<How>(rng() % kHows);
    const auto dieAfter = std::chrono::milliseconds(rng() % 300);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VELMOR_STRESS_SEED reruns it): " + howNames[how] + " after " +
                 std::to_string(dieAfter.count()) + " ms");
    Connect();

    // The peer: answers the core's calls (Peer.Echo echoes its tag,
    // Peer.Twice doubles it) and calls the core from its own threads.
    std::mutex peerMu;
    std::condition_variable peerCv;
    std::map<std::int64_t, Message> peerResponses;  // guarded by peerMu
    bool peerDone = false;                          // guarded by peerMu
    std::atomic<bool> peerBadAnswer{false};
    std::thread peerReader([&] {
      for (;;) {
        const std::string line = peer_->ReadLine(kBound);
        auto msg = DecodeMessage(line);
        if (!msg) break;  // the end, or the torn last line of a closed core
        if (msg->Type == MsgCall) {
          (void)peer_->Send(response(
              msg->Id, std::vector<Value>{Value(msg->Method == "Peer.Twice" ? 2 * tagOf(*msg) : tagOf(*msg))}));
        } else {
          std::lock_guard lock(peerMu);
          peerResponses[msg->Id] = std::move(*msg);
          peerCv.notify_all();
        }
      }
      std::lock_guard lock(peerMu);
      peerDone = true;
      peerCv.notify_all();
    });
    std::atomic<bool> peerStop{false};
    std::atomic<std::int64_t> peerIds{0};
    std::vector<std::thread> peerCallers;
    for (int t = 0; t < kPeerCallers; ++t) {
      peerCallers.emplace_back([&, t] {
        for (std::int64_t n = 0; !peerStop; ++n) {
          const std::int64_t id = peerIds++;
          const bool nested = (n + t) % 3 == 0;
          const std::string line = nested ? callLine(id, "IoApi.Nested", std::vector<Value>{Value(n)})
                                          : callLine(id, "IoApi.Div", std::vector<Value>{Value(6 * n), Value(3)});
          if (peer_->SendLine(line)) return;
          std::unique_lock lock(peerMu);
          if (!peerCv.wait_for(lock, kBound, [&] { return peerDone || peerResponses.contains(id); })) return;
          if (peerDone && !peerResponses.contains(id)) return;
          const Message& answer = peerResponses[id];
          if (answer.Error.empty() && answer.Result != std::vector<Value>{Value(2.0 * static_cast<double>(n))})
            peerBadAnswer = true;
        }
      });
    }

    // The core's callers, each until its first failure.
    std::vector<std::future<std::string>> coreCallers;
    for (int t = 0; t < kCoreCallers; ++t) {
      const std::uint64_t callerSeed = rng();
      coreCallers.push_back(std::async(std::launch::async, [&, t, callerSeed] {
        std::mt19937_64 callerRng(callerSeed);
        for (int i = 0;; ++i) {
          const int tag = t * 100000 + i;
          // Now and then a line large enough to be written in many parts.
          const std::size_t size = callerRng() % 8 == 0 ? 100 * 1024 + callerRng() % (200 * 1024) : callerRng() % 512;
          auto r = core_->Call("Peer.Echo", Value(tag), Value(std::string(size, 'e')));
          if (r) {
            if (*r != Vals(std::vector<Value>{Value(double(tag))}))
              return std::string("wrong result for ") + std::to_string(tag);
            continue;
          }
          const std::string& text = r.error().message();
          if (text == kTerminated || text.starts_with("send call: write message: ")) return std::string();
          return "unexpected failure: " + text;
        }
      }));
    }

    std::this_thread::sleep_for(dieAfter);
    switch (how) {
      case PeerCloses:
        peer_->Close();
        break;
      case PeerStopsWriting:
        ::shutdown(peer_->fd(), SHUT_WR);
        break;
      case TornLine:
        (void)peer_->SendRaw(R"({"type":2,"id":)");
        peer_->Close();
        break;
      case CoreCloses:
        core_->closeConn();
        break;
      case kHows:
        break;
    }

    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (std::size_t t = 0; t < coreCallers.size(); ++t) {
      if (coreCallers[t].wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "core caller " << t << " is still waiting " << kBound.count() << " s after the end";
        continue;
      }
      const std::string failure = coreCallers[t].get();
      EXPECT_EQ(failure, "") << "core caller " << t;
    }
    // Incoming calls end too (their nested calls and their responses fail).
    EXPECT_TRUE(WaitUntil([&] { return core_->processingCount() == 0; }, deadline - std::chrono::steady_clock::now()))
        << "incoming calls still running after the end";
    EXPECT_EQ(core_->pendingCount(), 0u);
    EXPECT_FALSE(peerBadAnswer.load()) << "the core answered a peer call wrongly";

    // Whatever is still stuck (only after a failure above) is ended here.
    core_->closeConn();
    peerStop = true;
    peer_->Close();
    for (auto& c : peerCallers) c.join();
    peerReader.join();
    coreCallers.clear();
    if (HasFailure()) break;
  }
}

// An incoming call that ends because closeConn ended the call it waits on
// gets no answer out: the peer sees the connection's end, never that answer.
// The order that would let the answer out is forced: a second incoming
// call's context, which closeConn ends after the calls and before it closes
// the socket, holds closeConn there until the first call has answered or
// failed to.
TEST_F(CoreIoTest, CloseEndsAWaitingIncomingCallWithoutAnAnswer) {
  Connect(Context(), {}, 0, [this](const TraceEvent& event) { api_->NoteTrace(event); });
  peer_->WriteMessage(Message{MsgCall, 7, "IoApi.Nested", std::vector<Value>{Value(5.0)}, std::nullopt, ""});
  auto nested = peer_->ReadMessage();
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->Method, "Peer.Twice");
  peer_->WriteLine(callLine(8, "IoApi.HoldTheClose", std::vector<Value>{Value(7)}));
  ASSERT_TRUE(api_->WaitHeld(1));
  core_->closeConn();
  {
    std::lock_guard lock(api_->mu);
    EXPECT_EQ(api_->closeHeld, "until the other call finished");
  }
  const std::string line = peer_->ReadLine();
  EXPECT_TRUE(line.starts_with("<end: ")) << line;
}

// An answer whose write finds the peer gone is no internal error of ours:
// the peer's end is the connection's end, which reading reports. The method
// runs until that end has ended its context, so its answer is written only
// after the peer has shut its socket down or closed it.
TEST_F(CoreIoTest, AnswerWrittenAfterThePeerLeftRaisesNothing) {
  struct Case {
    const char* name;
    bool closeDescriptor;  // else shut the socket down and keep the descriptor
  };
  for (const Case& c : {Case{"peer shuts down", false}, Case{"peer closes its descriptor", true}}) {
    SCOPED_TRACE(c.name);
    std::mutex traceMu;
    std::vector<std::string> raised;  // internal errors, as the trace saw them
    bool started = false;
    std::string finished;  // how the call ended, once it did
    Connect(Context(), {}, 0, [&](const TraceEvent& event) {
      std::lock_guard lock(traceMu);
      if (event.kind == TraceEvent::Kind::kIncomingStarted) started = true;
      if (event.kind == TraceEvent::Kind::kInternalError) raised.push_back(event.error.message());
      if (event.kind == TraceEvent::Kind::kIncomingFinished) finished = event.error ? event.error.message() : "ok";
    });
    peer_->WriteLine(callLine(1, "IoApi.WaitForEnd", std::nullopt));
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(traceMu);
          return started;
        },
        kLiveness))
        << "the call has begun";
    if (c.closeDescriptor) {
      peer_.reset();
    } else {
      peer_->Close();
    }
    // Its end is traced after the failed write, and after anything raised.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(traceMu);
          return !finished.empty();
        },
        kLiveness));
    std::lock_guard lock(traceMu);
    // The write itself met the peer's absence (not our own close).
    EXPECT_TRUE(finished.starts_with("write message: write: ")) << finished;
    EXPECT_TRUE(finished.ends_with("Broken pipe") || finished.ends_with("Connection reset by peer")) << finished;
    EXPECT_EQ(raised, std::vector<std::string>{});
    EXPECT_FALSE(core_->takeInternalError());
    Disconnect();  // before the trace's state above goes
  }
}

}  // namespace
}  // namespace velmor::ipc
