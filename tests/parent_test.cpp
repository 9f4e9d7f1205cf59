// The parent lifecycle against real child processes (tests/child) over real
// Unix sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/stop_when_idle.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    ++divCalls;
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  Error Report(std::string text) {
    std::lock_guard lock(mu);
    reports.push_back(std::move(text));
    cv.notify_all();
    return {};
  }
  // Blocks until released; lets a test hold an incoming call open.
  Error Block() {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void WaitFor(auto pred) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, pred));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  int blocked = 0;
  bool released = false;
  std::atomic<int> divCalls{0};
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div, Report, Block)

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool processAlive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Bound for what must happen at once; only a hang exceeds it.
constexpr auto kLiveness = 10s;

class ParentTest : public ::testing::Test {
 protected:
  // Builds a parent running the test child with `scenario`.
  std::unique_ptr<ParentIPC> Make(std::vector<std::string> scenario) {
    cmd_ = MakeCommand(VELMOR_TEST_CHILD, std::move(scenario));
    auto parent = NewParent(cmd_, &api_);
    EXPECT_TRUE(parent) << parent.error().message();
    return parent ? std::move(*parent) : nullptr;
  }
  std::unique_ptr<ParentIPC> Started(std::vector<std::string> scenario) {
    auto parent = Make(std::move(scenario));
    if (Error err = parent->Start()) ADD_FAILURE() << "Start: " << err.message();
    return parent;
  }
  // Some tests change TMPDIR; each test starts from the value the process had.
  void SetUp() override {
    const char* tmpdir = ::getenv("TMPDIR");
    savedTmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  }
  // Kills a child the test left running on purpose.
  void TearDown() override {
    for (int pid : leftRunning_) ::kill(pid, SIGKILL);
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  ParentIpcApi api_;
  Command cmd_;
  std::vector<int> leftRunning_;
  std::optional<std::string> savedTmpdir_;
};

TEST_F(ParentTest, CallsBothWaysThenStopsCleanly) {
  auto parent = Started({"call-parent"});
  EXPECT_FALSE(fileExists(parent->SocketPath())) << "the socket file is removed once connected";
  auto div = parent->Call("Child.Div", 10, 2);
  ASSERT_TRUE(div) << div.error().message();
  EXPECT_EQ(**div, std::vector<Value>{Value(5.0)});
  // The child's own call to ParentIpcApi.Div may still be answering.
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  auto after = parent->Call("Child.Div", 1, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "ipc is stopping");
  EXPECT_EQ(after.error().kind(), Error::Kind::Stopping);
  EXPECT_FALSE(processAlive(parent->Pid())) << "the child was reaped";
}

TEST_F(ParentTest, CommandArgumentsAreAppendedOrRefused) {
  Command refused = MakeCommand("prog", {"a", "--ipc-socket", "b"});
  auto bad = NewParent(refused, &api_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "you should not use `--ipc-socket` argument in your command");
  EXPECT_EQ(refused.args, (std::vector<std::string>{"prog", "a", "--ipc-socket", "b"}));
  EXPECT_EQ(refused.stdoutFd, 1);
  EXPECT_EQ(refused.stderrFd, 2);

  Command accepted = MakeCommand("prog", {"--ipc-socket=x"});
  auto good = NewParent(accepted, &api_);
  ASSERT_TRUE(good);
  ASSERT_EQ(accepted.args.size(), 4u);
  EXPECT_EQ(accepted.args[2], "--ipc-socket");
  EXPECT_EQ(accepted.args[3], (*good)->SocketPath());
  // The parent's own copy, the one Start runs, holds the same.
  EXPECT_EQ((*good)->command().args, accepted.args);
  EXPECT_EQ((*good)->command().stdoutFd, 1);
  EXPECT_EQ((*good)->command().stderrFd, 2);
}

TEST_F(ParentTest, SocketPathFollowsTmpdir) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string prefix;
  };
  for (const Case& c : {Case{nullptr, "/tmp/velmor-ipc-"}, Case{"", "/tmp/velmor-ipc-"},
                        Case{"/var/tmp/", "/var/tmp/velmor-ipc-"}, Case{"/var//tmp/./x/..", "/var/tmp/velmor-ipc-"}}) {
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    Command cmd = MakeCommand("prog");
    auto parent = NewParent(cmd, &api_);
    ASSERT_TRUE(parent);
    const std::string& path = (*parent)->SocketPath();
    EXPECT_TRUE(path.starts_with(c.prefix + std::to_string(::getpid()) + "-")) << path;
    EXPECT_TRUE(path.ends_with(".sock")) << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
  }
}

TEST_F(ParentTest, StartFailuresLeaveNoSocketFile) {
  struct Case {
    std::vector<std::string> scenario;
    std::string program;  // empty: the test child
    std::string message;
    int exitCode;  // expected in the wrapped wait status, -1 for none
  };
  const std::vector<Case> cases = {
      {{"exit", "3"}, "", "cmd exited before accepting connection: exit status 3", 3},
      {{"exit", "0"}, "", "cmd exited before accepting connection: exit status 0", 0},
      {{},
       "velmor-no-such-program",
       "cmd start: exec: \"velmor-no-such-program\": executable file not found in $PATH",
       -1},
  };
  for (const Case& c : cases) {
    cmd_ = MakeCommand(c.program.empty() ? VELMOR_TEST_CHILD : c.program, c.scenario);
    auto parent = NewParent(cmd_, &api_);
    ASSERT_TRUE(parent);
    Error err = (*parent)->Start();
    EXPECT_EQ(err.message(), c.message);
    if (c.exitCode >= 0) {
      ASSERT_TRUE(err.FindWaitStatus()) << "the child's exit status stays reachable";
      EXPECT_EQ(err.FindWaitStatus()->exitCode, c.exitCode);
    }
    EXPECT_FALSE(fileExists((*parent)->SocketPath()));
  }
}

TEST_F(ParentTest, OverlongSocketPathFailsToListen) {
  const std::string dir = "/tmp/" + std::string(120, 'd');
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto parent = Make({"serve"});
  Error err = parent->Start();
  EXPECT_TRUE(err.message().starts_with("listen unix socket: ")) << err.message();
  EXPECT_EQ(parent->Pid(), 0) << "no child was started";
}

TEST_F(ParentTest, ChildThatNeverConnectsIsKilledAfterTenSeconds) {
  auto parent = Make({"never"});
  EXPECT_EQ(parent->Start().message(), "accept timeout");
  EXPECT_FALSE(fileExists(parent->SocketPath()));
  EXPECT_EQ(parent->Wait().message(), "cmd wait: signal: killed");
}

TEST_F(ParentTest, UncleanEndsAreReportedWithTheirStatus) {
  struct Case {
    std::vector<std::string> scenario;
    std::string message;  // prefix
    WaitStatus status;
  };
  const std::vector<Case> cases = {
      {{"exit-after-connect", "4"}, "cmd wait: exit status 4", {.exitCode = 4}},
      {{"signal", "TERM"}, "cmd wait: signal: terminated", {.signal = SIGTERM}},
      {{"signal", "USR1"}, "cmd wait: signal: user defined signal 1", {.signal = SIGUSR1}},
      {{"signal", "INT"}, "cmd wait: signal: interrupt", {.signal = SIGINT}},  // nobody asked for it
  };
  for (const Case& c : cases) {
    auto parent = Started(c.scenario);
    Error err = parent->Wait();
    EXPECT_EQ(err.message(), c.message);
    ASSERT_TRUE(err.FindWaitStatus());
    EXPECT_EQ(*err.FindWaitStatus(), c.status);
  }
}

TEST_F(ParentTest, CoreDumpIsNamedWhenTheSystemMakesOne) {
  auto parent = Started({"signal", "ABRT"});
  Error err = parent->Wait();
  ASSERT_TRUE(err.FindWaitStatus());
  EXPECT_EQ(err.FindWaitStatus()->signal, SIGABRT);
  const bool dumped = err.FindWaitStatus()->coreDumped;
  EXPECT_EQ(err.message(), dumped ? "cmd wait: signal: abort trap (core dumped)" : "cmd wait: signal: abort trap");
}

TEST_F(ParentTest, WaitSendsSigintOncePerLimitUntilTheChildEnds) {
  auto parent = Started({"ignore-sigint", "2"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parent->Wait(1s).message(), "") << "an end by SIGINT after the timer is clean";
  // Three SIGINTs, one per second: the child survives two.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(ParentTest, ZeroOrNegativeLimitSignalsOnEveryPass) {
  for (auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    auto parent = Started({"ignore-sigint", "20"});
    EXPECT_EQ(parent->Wait(limit).message(), "");
  }
}

TEST_F(ParentTest, HugeLimitNeverFiresEarly) {
  // The child exits with 7 if any SIGINT reaches it before it exits 0.
  auto parent = Started({"exit-later", "300"});
  EXPECT_EQ(parent->Wait(std::chrono::nanoseconds::max()).message(), "");
}

TEST_F(ParentTest, StopRefusesWhileCallsAreInFlight) {
  auto parent = Started({"serve"});
  // The child holds the call open by calling back into ParentIpcApi.Block:
  // once Block runs, the call is pending here until Block is released.
  auto held = std::async(std::launch::async, [&] { return parent->Call("Child.BlockViaParent"); });
  api_.WaitFor([&] { return api_.blocked == 1; });
  Error refused = parent->Stop();
  EXPECT_EQ(refused.message(), "there are calls pending") << "pending calls are refused before processing ones";
  EXPECT_EQ(refused.kind(), Error::Kind::Busy);
  {
    std::lock_guard lock(api_.mu);
    api_.released = true;
  }
  api_.cv.notify_all();
  ASSERT_TRUE(held.get()) << "the child kept running";
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

TEST_F(ParentTest, StopRefusesWhileIncomingCallsExecute) {
  auto parent = Started({"call-block"});
  api_.WaitFor([&] { return api_.blocked == 1; });
  Error refused = parent->Stop();
  EXPECT_EQ(refused.message(), "there are calls processing");
  EXPECT_EQ(refused.kind(), Error::Kind::Busy);
  {
    std::lock_guard lock(api_.mu);
    api_.released = true;
  }
  api_.cv.notify_all();
  // Once the child's call is answered nothing is in flight any more.
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

TEST_F(ParentTest, StopAfterTheChildEndedCannotSignal) {
  auto parent = Started({"exit-after-connect", "0"});
  // Wait until the waiter has collected the child's end.
  ASSERT_TRUE(WaitUntil([&] { return !processAlive(parent->Pid()); }, kLiveness));
  Error err = parent->Stop();
  EXPECT_EQ(err.message(), "send SIGINT: os: process already finished");
  EXPECT_EQ(parent->Call("Child.Div", 1, 1).error().message(), "ipc is stopping");
  EXPECT_EQ(parent->Wait().message(), "");
}

// A call into a child that dies before answering fails as soon as the
// connection ends, without anyone calling Wait.
TEST_F(ParentTest, CallIntoAChildThatDiesFailsWithoutWait) {
  auto parent = Started({"serve"});
  auto call = std::async(std::launch::async, [&] { return parent->Call("Child.Exit", 3); });
  const bool ended = call.wait_for(kLiveness) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call into the dead child still waits";
  Error err = parent->Wait();  // ends a call that still waits
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "call cancelled due to ipc termination");
  EXPECT_EQ(result.error().kind(), Error::Kind::Terminated);
  EXPECT_EQ(err.message(), "cmd wait: exit status 3");
  EXPECT_EQ(err.kind(), Error::Kind::Other);
}

// A child that exits with our call unread resets the connection; that is
// its end of stream, not an internal error, so Wait reports its exit status
// every time.
TEST_F(ParentTest, ChildExitingWithDataUnreadIsReportedByItsStatus) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto parent = Started({"exit-unread", "3"});
    // The child exits once this call's line has reached it.
    auto call = std::async(std::launch::async, [&] { return parent->Call("Child.Div", 1, 1); });
    Error err = parent->Wait();
    EXPECT_EQ(err.message(), "cmd wait: exit status 3");
    ASSERT_TRUE(err.FindWaitStatus());
    EXPECT_EQ(err.FindWaitStatus()->exitCode, 3);
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "call cancelled due to ipc termination");
    if (HasFailure()) break;
  }
}

// A child killed while calls run both ways is reported by its signal: the
// reset and the failed response writes that follow from its death are not
// internal errors.
TEST_F(ParentTest, ChildKilledUnderTwoWayTrafficIsReportedAsKilled) {
  constexpr int kCallers = 4;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    api_.divCalls = 0;
    auto parent = Started({"flood-parent", "4"});
    std::atomic<int> parentCalls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        while (parent->Call("Child.Div", 8, 2)) ++parentCalls;
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return api_.divCalls >= 200 && parentCalls >= 200; }, kLiveness))
        << "traffic both ways: " << api_.divCalls << " calls in, " << parentCalls << " out";
    EXPECT_EQ(::kill(parent->Pid(), SIGKILL), 0);
    Error err = parent->Wait();  // also ends the callers' last calls
    for (auto& c : callers) c.join();
    EXPECT_EQ(err.message(), "cmd wait: signal: killed");
    ASSERT_TRUE(err.FindWaitStatus()) << err.message();
    EXPECT_EQ(err.FindWaitStatus()->signal, SIGKILL);
    if (HasFailure()) break;
  }
}

// A child killed while a large call of ours is part-way out (it never
// reads): the torn line is the child's end, not a fault of ours, so Wait
// reports the kill every time, and the call ends with the connection. Both
// ways a large line is written: whole, and in pieces (two large arguments).
TEST_F(ParentTest, ChildKilledDuringALargeCallWriteIsReportedAsKilled) {
  struct Case {
    const char* name;
    Vals args;
  };
  const Case cases[] = {
      {"one line", std::vector<Value>{Value(std::string(std::size_t{128} << 20, 't'))}},
      {"in pieces",
       std::vector<Value>{Value(Bytes(std::size_t{64} << 20, 0x5a)), Value(Bytes(std::size_t{64} << 20, 0xa5))}},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      // The child dies 500 ms after the first bytes of the line reach it.
      auto parent = Started({"never-read", "500"});
      auto call = std::async(std::launch::async, [&] { return parent->Call("Child.Echo", c.args); });
      // No limit: a SIGINT of Wait's must not beat the kill on a slow machine.
      Error err = parent->Wait();
      EXPECT_EQ(err.message(), "cmd wait: signal: killed");
      ASSERT_TRUE(err.FindWaitStatus()) << err.message();
      EXPECT_EQ(err.FindWaitStatus()->signal, SIGKILL);
      ASSERT_EQ(call.wait_for(kLiveness), std::future_status::ready) << "the call outlived the connection";
      auto result = call.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "call cancelled due to ipc termination");
      if (HasFailure()) return;
    }
  }
}

TEST_F(ParentTest, InternalErrorEndsWaitAndLeavesChildRunning) {
  auto parent = Started({"unknown-response"});
  EXPECT_EQ(parent->Wait().message(), "ipc internal error: received response for unknown call id: 99");
  EXPECT_TRUE(processAlive(parent->Pid()));
  leftRunning_.push_back(parent->Pid());
}

// In a TMPDIR where other users may replace files (0777, no sticky bit) the
// socket goes into a directory of our own, which the child can still reach;
// both are gone once Start returns. A sticky or private TMPDIR keeps the
// plain path.
TEST_F(ParentTest, SharedTmpdirWithoutStickyBitGetsAPrivateSocketDirectory) {
  char base[] = "/tmp/velmor-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const std::string shared = base;
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ::setenv("TMPDIR", shared.c_str(), 1);
  auto parent = Make({"socket-dir"});
  const std::string path = parent->SocketPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_NE(dir, shared);
  EXPECT_EQ(dir.substr(0, shared.size() + 1), shared + "/");
  EXPECT_EQ(path.substr(path.rfind('/') + 1).rfind("velmor-ipc-" + std::to_string(::getpid()) + "-", 0), 0u) << path;
  ASSERT_FALSE(parent->Start());
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(fileExists(dir));
  api_.WaitFor([&] { return !api_.reports.empty(); });
  EXPECT_EQ(api_.reports.front(), "dir: 700 mine");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");

  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto sticky = Make({"serve"});
  EXPECT_EQ(sticky->SocketPath().substr(0, shared.size() + 1), shared + "/");
  EXPECT_EQ(sticky->SocketPath().find('/', shared.size() + 1), std::string::npos)
      << "a sticky TMPDIR keeps the plain path";
  ::rmdir(shared.c_str());
}

// The private directory's name is short, so a shared TMPDIR of up to 49
// bytes still leaves room in the socket address (107 bytes) for the longest
// socket file name (43 bytes: a 7-digit pid, a 19-digit random number).
TEST_F(ParentTest, LongSharedTmpdirStillFitsTheSocketAddress) {
  std::string base = "/tmp/velmor-long-shared-tmpdir-";
  base.append(49 - base.size() - 6, 'p').append("XXXXXX");
  ASSERT_EQ(base.size(), 49u);
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  ::setenv("TMPDIR", base.c_str(), 1);
  auto parent = Make({"socket-dir"});
  const std::string path = parent->SocketPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_EQ(dir.substr(0, base.size() + 1), base + "/") << "a private directory: " << path;
  EXPECT_LE(dir.size() + 1 + 43, 107u) << path;
  Error err = parent->Start();
  EXPECT_FALSE(err) << err.message();
  if (!err) {
    api_.WaitFor([&] { return !api_.reports.empty(); });
    EXPECT_EQ(api_.reports.front(), "dir: 700 mine");
    EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  }
  EXPECT_FALSE(fileExists(dir));
  ::rmdir(base.c_str());
}

// A parent destroyed while its child runs leaves no callback of its owner to
// run later, and its child is still reaped when it ends.
TEST_F(ParentTest, DestroyedParentRunsNoCallbackAndReapsItsChild) {
  static std::atomic<int> callbacks{0};
  auto parent = Make({"exit-later", "300"});
  parent->OnChildEnd([] { ++callbacks; });
  ASSERT_FALSE(parent->Start());
  const int pid = parent->Pid();
  parent.reset();
  // The child exits 300 ms after connecting; then it is reaped.
  const std::string proc = "/proc/" + std::to_string(pid);
  if (!fileExists("/proc/self")) GTEST_SKIP() << "no /proc to see the child reaped";
  EXPECT_TRUE(WaitUntil([&] { return !fileExists(proc); }, kLiveness)) << "the child was not reaped";
  EXPECT_EQ(callbacks.load(), 0) << "the owner's callback ran after the parent was destroyed";
}

TEST_F(ParentTest, ChildSeesOnlyStandardDescriptors) {
  int pipefds[2];
  ASSERT_EQ(::pipe(pipefds), 0);  // inheritable on purpose
  auto parent = Started({"list-fds"});
  api_.WaitFor([&] { return !api_.reports.empty(); });
  EXPECT_EQ(api_.reports.front(), "fds: 0 1 2");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  ::close(pipefds[0]);
  ::close(pipefds[1]);
}

TEST_F(ParentTest, LifecycleMisuseIsAnError) {
  auto parent = Make({"serve"});
  EXPECT_EQ(parent->Stop().message(), "ipc child process has not been started");
  EXPECT_EQ(parent->Wait().message(), "ipc child process has not been started");
  ASSERT_FALSE(parent->Start());
  EXPECT_EQ(parent->Start().message(), "ipc has already been started");
  EXPECT_EQ(parent->Stop().message(), "");
  EXPECT_EQ(parent->Wait().message(), "ipc has already been waited for");
}

TEST_F(ParentTest, DestructionLeavesARunningChildRunning) {
  int pid = 0;
  {
    auto parent = Started({"linger"});
    pid = parent->Pid();
    auto r = parent->Call("Child.Div", 4, 2);
    ASSERT_TRUE(r);
  }
  EXPECT_TRUE(processAlive(pid));
  leftRunning_.push_back(pid);
  // Destroying a parent that never started, or whose start failed, is as safe.
  { auto idle = Make({"serve"}); }
  {
    auto failed = Make({"exit", "1"});
    EXPECT_TRUE(failed->Start());
  }
}

}  // namespace
}  // namespace velmor::ipc
