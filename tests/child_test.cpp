// The child side: a real parent and a real child over real sockets (the
// test child of tests/child is built on NewChild), a parent process that
// dies, and the child object in this process against a bare listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/platform.hpp"
#include "support/descriptors.hpp"
#include "support/stop_when_idle.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTerminated = "call cancelled due to ipc termination";

// Bound for what must happen at once; only a hang exceeds it.
constexpr auto kLiveness = 10s;

struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    ++divCalls;
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  // Holds the call open until Release.
  Error Block() {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  bool WaitForBlocked(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLiveness, [&] { return blocked >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The parent's half of Child.Bounce: calls the child with n-1.
  std::tuple<std::int64_t, Error> Bounce(std::int64_t n) {
    if (n <= 0) return {0, Error()};
    auto below = ipc.load()->Call("Child.Bounce", n - 1);
    if (!below) return {0, below.error()};
    const double* depth = *below && !(*below)->empty() ? (**below)[0].ifDouble() : nullptr;
    if (depth == nullptr) return {0, Error::New("no depth from Child.Bounce")};
    return {static_cast<std::int64_t>(*depth) + 1, Error()};
  }
  // Runs until its context ends, and keeps why.
  Error WaitForEnd(const Context& ctx) {
    {
      std::lock_guard lock(mu);
      ++waiting;
    }
    cv.notify_all();
    Error why;
    (void)WaitUntil([&] { return bool(why = ctx.Err()); }, kLiveness);
    std::lock_guard lock(mu);
    waitEnded = why ? why.message() : "never ended";
    cv.notify_all();
    return why;
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLiveness, [&] { return waiting >= n; });
  }
  std::string WaitEndedAs() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kLiveness, [&] { return !waitEnded.empty(); });
    return waitEnded;
  }
  std::string waitEnded;  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;        // guarded by mu
  int waiting = 0;        // guarded by mu: WaitForEnd calls begun
  bool released = false;  // guarded by mu
  std::atomic<int> divCalls{0};
  std::atomic<IpcCommon*> ipc{nullptr};  // set before Start
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div, Block, Bounce, WaitForEnd)

std::unique_ptr<ParentIPC> startChild(Command& cmd, ParentIpcApi& api, std::string scenario) {
  cmd = MakeCommand(VELMOR_TEST_CHILD, {std::move(scenario)});
  auto parent = NewParent(cmd, &api);
  if (!parent) {
    ADD_FAILURE() << parent.error().message();
    return nullptr;
  }
  api.ipc.store(parent->get());
  if (Error err = (*parent)->Start()) ADD_FAILURE() << "Start: " << err.message();
  return std::move(*parent);
}

TEST(ChildTest, CallsBothWaysAndBackFromInsideACall) {
  ParentIpcApi api;
  Command cmd;
  auto parent = startChild(cmd, api, "serve");
  ASSERT_TRUE(parent);
  auto div = parent->Call("Child.Div", 7, 2);
  ASSERT_TRUE(div) << div.error().message();
  EXPECT_EQ(**div, std::vector<Value>{Value(3.0)});

  // Many nested calls at once: each of the child's methods calls the parent
  // and answers with the parent's answer.
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto nested = parent->Call("Child.DivViaParent", 100 * t + i, 1);
        if (nested && *nested && **nested == std::vector<Value>{Value(static_cast<double>(100 * t + i))}) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_EQ(api.divCalls, kThreads * kCalls);
  auto failing = parent->Call("Child.DivViaParent", 1, 0);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "remote error: remote error: zero division");

  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

// Calls nested eight levels deep, alternating sides (parent -> child ->
// parent -> ...), from many threads at once: each side serves calls on the
// thread that read them, and a method that calls the other side hands the
// reading over without deadlocking either side.
TEST(ChildTest, CallsNestedEightLevelsBothWaysFromManyThreads) {
  ParentIpcApi api;
  Command cmd;
  auto parent = startChild(cmd, api, "serve");
  ASSERT_TRUE(parent);
  constexpr int kThreads = 8, kCalls = 10, kDepth = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto depth = parent->Call(Context::WithTimeout(kLiveness), "Child.Bounce", kDepth);
        if (depth && *depth && **depth == std::vector<Value>{Value(double(kDepth))}) {
          ++good;
        } else {
          std::lock_guard lock(failuresMu);
          failures.push_back(depth ? "wrong depth" : depth.error().message());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, kThreads * kCalls) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

// A caller's give-up unwinds a chain: the parent's call into the child ends
// by its deadline, the child's method (which waits on the parent with its
// own context) is told, its call to the parent gives up in turn, and the
// parent's method sees its context end with the same kind.
TEST(ChildTest, GivingUpUnwindsAChainOfCallsBothWays) {
  ParentIpcApi api;
  Command cmd;
  auto parent = startChild(cmd, api, "serve");
  ASSERT_TRUE(parent);
  auto top = parent->Call(Context::WithTimeout(std::chrono::milliseconds(200)), "Child.WaitViaParent");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "context deadline exceeded");
  EXPECT_EQ(api.WaitEndedAs(), "context deadline exceeded");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

// SIGINT while the parent waits on the child (whose method waits on the
// parent) and the child waits on the parent: the child fails its own calls,
// lets its method end, and exits 0 by itself. The test sends the signal
// without the parent's stop flag, so a child that died of the signal
// instead would show as "signal: interrupt".
TEST(ChildTest, SigintWithCallsInFlightBothWaysEndsTheChildCleanly) {
  for (int run = 0; run < 5 && !::testing::Test::HasFailure(); ++run) {
    ParentIpcApi api;
    Command cmd;
    auto parent = startChild(cmd, api, "block-and-wait");
    ASSERT_TRUE(parent);
    CallFuture nested = parent->CallAsync("Child.BlockViaParent");
    ASSERT_TRUE(api.WaitForBlocked(2)) << "the child's own call and the nested one";
    ASSERT_EQ(::kill(parent->Pid(), SIGINT), 0);
    EXPECT_EQ(parent->Wait().message(), "") << "run " << run;
    auto outcome = nested.Get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), kTerminated);
    api.Release();  // the parent's tasks end before it is destroyed
  }
}

// The child's own per-call deadline: its call to the parent gives up alone,
// the parent's late answer is dropped there, and the next call succeeds.
TEST(ChildTest, OwnDeadlineOnACallToTheParentLeavesTheConnectionHealthy) {
  ParentIpcApi api;
  Command cmd;
  auto parent = startChild(cmd, api, "own-deadline");
  ASSERT_TRUE(parent);
  ASSERT_TRUE(api.WaitForBlocked(1));
  // The child has given up on Block and exits by itself once Div answered.
  Error waited = parent->Wait();
  api.Release();
  EXPECT_EQ(waited.message(), "");
}

// Reads `fd` line by line.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // The next line without its LF, or nothing at end of stream.
  std::optional<std::string> Next() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The parent process dies while the child waits on a call to it: the call
// fails with the termination text, Wait returns, and the child ends on its
// own (its end closes the stdout it shares with the dead parent).
TEST(ChildTest, ParentKilledWhileTheChildWaitsOnACall) {
  auto out = platform::Pipe();
  ASSERT_TRUE(out);
  platform::SpawnOptions options;
  options.program = VELMOR_TEST_PARENT;
  options.args = {VELMOR_TEST_PARENT, VELMOR_TEST_CHILD, "block-and-wait"};
  options.stdoutFd = out->second.get();
  auto testParent = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(testParent) << testParent.error().message();
  out->second.reset();

  // Read on a thread of its own, so a child that never ends fails the test
  // instead of hanging it.
  std::promise<int> childPid;
  auto lines = std::async(std::launch::async, [&] {
    LineSource source(out->first.get());
    std::vector<std::string> rest;
    std::optional<std::string> line = source.Next();
    childPid.set_value(line && line->starts_with("blocked ") ? std::stoi(line->substr(8)) : -1);
    while ((line = source.Next())) rest.push_back(*line);
    return rest;
  });
  auto pidFuture = childPid.get_future();
  ASSERT_EQ(pidFuture.wait_for(kLiveness), std::future_status::ready);
  const int pid = pidFuture.get();
  ASSERT_GT(pid, 0);

  ASSERT_FALSE((*testParent)->signal(platform::kSigKill));
  auto parentStatus = (*testParent)->wait();
  ASSERT_TRUE(parentStatus);
  EXPECT_EQ(parentStatus->signal, platform::kSigKill);

  const bool ended = lines.wait_for(kLiveness) == std::future_status::ready;
  if (!ended) ::kill(pid, SIGKILL);  // lets the reader finish
  EXPECT_TRUE(ended) << "the child outlived its parent";
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"block: " + std::string(kTerminated), "wait: ok"}));
}

std::vector<std::string> args(std::initializer_list<std::string> list) { return list; }

// A socket bound at `path` that nobody listens on.
platform::Fd boundNotListening(const std::string& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
  return fd;
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/velmor-child-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

struct Endpoint {
  Error Ping() { return {}; }
};
VELMOR_IPC_ENDPOINT(Endpoint, Ping)

bool sameSigintHandler(const struct sigaction& a) {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == a.sa_handler;
}

TEST(ChildTest, BadSocketArgumentsAreRefusedNamingThePath) {
  TempDir dir;
  const std::string missing = dir.path + "/missing.sock";
  const std::string refusing = dir.path + "/refusing.sock";
  const platform::Fd bound = boundNotListening(refusing);
  const std::string tooLong = dir.path + "/" + std::string(200, 'x') + ".sock";
  const std::string regularFile = dir.path + "/file";
  { std::ofstream(regularFile) << "x"; }
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  const std::string noArgument =
      "no \"--ipc-socket\" argument: this program is an ipc child, to be started by its parent, which passes "
      "--ipc-socket <socket path>";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, noArgument},
      {{"prog", "--ipc-socket=" + missing}, noArgument},  // not the parent's form
      {{"prog", "--ipc-socket"},
       "\"--ipc-socket\" is the last argument: the socket path that should follow it is missing"},
      {{"prog", "--ipc-socket", ""}, "\"--ipc-socket\" is followed by an empty socket path"},
      {{"prog", "--ipc-socket", missing}, "ipc socket " + missing + " does not exist"},
      {{"prog", "--ipc-socket", refusing},
       "ipc socket " + refusing + " refuses the connection (nothing accepts connections on it)"},
      {{"prog", "--ipc-socket", regularFile}, "ipc socket " + regularFile + " is not a socket (it is a regular file)"},
      {{"prog", "--ipc-socket", dir.path}, "ipc socket " + dir.path + " is not a socket (it is a directory)"},
      {{"prog", "--ipc-socket", tooLong},
       "ipc socket path " + tooLong + " is too long for a socket address (" + std::to_string(tooLong.size()) +
           " bytes)"},
  };
  Endpoint endpoint;
  // The first pass may make the SIGINT relay's pipe, which the process keeps.
  std::vector<int> fdsAfterFirstPass;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      auto child = NewChild(c.args, &endpoint);
      ASSERT_FALSE(child) << c.error;
      EXPECT_EQ(child.error().message(), c.error);
      EXPECT_TRUE(sameSigintHandler(before)) << "SIGINT is left as it was: " << c.error;
    }
    if (pass == 0) fdsAfterFirstPass = platform::OpenDescriptors();
  }
  EXPECT_EQ(platform::OpenDescriptors(), fdsAfterFirstPass) << "a failed start leaves no descriptor open";
}

std::atomic<int> markerCalls{0};
void markerHandler(int) { ++markerCalls; }

// The child object in this process, with this test as a bare parent: SIGINT
// ends its connection and Wait, and the program's own handler is back
// afterwards.
TEST(ChildTest, SigintEndsTheConnectionAndTheHandlerIsGivenBack) {
  TempDir dir;
  const std::string path = dir.path + "/parent.sock";
  auto listener = platform::UnixListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();
  struct sigaction marker {};
  marker.sa_handler = markerHandler;
  sigemptyset(&marker.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGINT, &marker, &previous), 0);

  for (int round = 0; round < 2; ++round) {  // the handler can be taken again
    const std::vector<int> fdsBefore = platform::OpenDescriptors();
    Endpoint endpoint;
    auto child = NewChild(args({"prog", "--ipc-socket", path}), &endpoint);
    ASSERT_TRUE(child) << child.error().message();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*child)->SocketPath(), path);

    for (int fd : platform::OpenDescriptors()) {
      if (std::find(fdsBefore.begin(), fdsBefore.end(), fd) != fdsBefore.end()) continue;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " is inherited by programs we start";
    }
    auto second = NewChild(args({"--ipc-socket", path}), &endpoint);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "SIGINT is already handled by another ipc child object");
    auto unhandled = NewChildWithOptions({.handleSigint = false}, args({"--ipc-socket", path}), &endpoint);
    EXPECT_TRUE(unhandled) << "a child object that leaves SIGINT alone is fine";

    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ((*child)->Wait().message(), "");
    EXPECT_EQ((*child)->Wait().message(), "") << "the same outcome again";
    auto after = (*child)->Call("Endpoint.Ping");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "ipc is stopping");
    EXPECT_EQ(markerCalls, 0) << "the signal was the child object's";
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &markerHandler) << "the program's handler is back once Wait has returned";
  }
  ::sigaction(SIGINT, &previous, nullptr);
}

// The ways Wait ends without SIGINT, against this test as a bare parent:
// the parent closes its end, or the program's own Stop (both clean, as
// SIGINT is), or a line from the parent that the child cannot read (the
// reason). Each way the child's own call still waiting ends as the
// connection does, and its method left running is told.
TEST(ChildTest, WaitEndsOnTheParentsCloseOnStopOrOnALineItCannotRead) {
  enum class How { kParentCloses, kStop, kUndecodableLine };
  struct Case {
    const char* name;
    How how;
    std::string_view wait;  // what Wait returns: the message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"the parent closes its end", How::kParentCloses, ""},
      {"the program's own Stop", How::kStop, ""},
      {"a line the child cannot read", How::kUndecodableLine, "ipc internal error: unmarshal message: ..."},
  };
  TempDir dir;
  const std::string path = dir.path + "/parent.sock";
  auto listener = platform::UnixListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentIpcApi api;
    auto child = NewChildWithOptions({.handleSigint = false}, args({"--ipc-socket", path}), &api);
    ASSERT_TRUE(child) << child.error().message();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    platform::UnixConn parentEnd(std::move(*accepted));
    auto pending = (*child)->CallAsync("Parent.Never");
    // A method of the child's that runs until its context ends, called by
    // the parent (this test) over the raw socket.
    ASSERT_FALSE(parentEnd.writeAll(R"({"type":1,"id":1,"method":"ParentIpcApi.WaitForEnd","args":null})"
                                    "\n"));
    ASSERT_TRUE(api.WaitForWaiting(1));
    switch (c.how) {
      case How::kParentCloses:
        parentEnd.close();
        break;
      case How::kStop:
        (*child)->Stop();
        break;
      case How::kUndecodableLine:
        ASSERT_FALSE(parentEnd.writeAll("{not json\n"));
        break;
    }
    const std::string waited = (*child)->Wait().message();
    if (c.wait.ends_with("...")) {
      EXPECT_TRUE(waited.starts_with(c.wait.substr(0, c.wait.size() - 3))) << waited;
    } else {
      EXPECT_EQ(waited, c.wait);
    }
    auto outcome = pending.Get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), kTerminated);
    EXPECT_EQ(api.WaitEndedAs(), "context canceled") << "the method left running is told";
  }
}

}  // namespace
}  // namespace velmor::ipc
