// Ending the child for sure: Shutdown, Kill, the child's process group and
// the options that bound Start, against real child processes (tests/child)
// over real Unix sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/wait_until.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  // Blocks until released; holds an incoming call open.
  Error Block() {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool AwaitBlocked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return blocked > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div, Block)

// Bound for what must happen at once; only a hang exceeds it.
constexpr auto kLiveness = 10s;

// The processes of group `pgid` that still run (zombies do not count: an
// orphan killed in the group waits for whoever adopted it to reap it).
std::vector<int> liveGroupMembers(int pgid) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so fields
    // are counted from its closing parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

bool haveProc() { return ::access("/proc/self/stat", R_OK) == 0; }

// The test child run by `sh -c`, after the shell has started a `sleep` of
// its own in the background (which ignores SIGINT, as a non-interactive
// shell's background jobs do).
std::vector<std::string> underShell(const std::string& scenario) {
  return {"/bin/sh", "-c", "sleep 600 & exec \"$0\" \"$@\"", VELMOR_TEST_CHILD, scenario};
}

class ShutdownTest : public ::testing::Test {
 protected:
  // Builds a parent running `argv` (the test child when argv[0] is a
  // scenario) with options; calls traced into sentIds_/internalErrors_.
  std::unique_ptr<ParentIPC> Make(std::vector<std::string> argv, ParentOptions options = {}, bool processGroup = true) {
    if (argv.empty() || argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), VELMOR_TEST_CHILD);
    cmd_ = MakeCommand(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd_.processGroup = processGroup;
    if (!options.trace) {
      options.trace = [this](const TraceEvent& event) {
        if (event.kind == TraceEvent::Kind::kCallSent) ++callsSent_;
        if (event.kind == TraceEvent::Kind::kInternalError) ++internalErrors_;
      };
    }
    auto parent = NewParentWithOptions(std::move(options), cmd_, &api_);
    EXPECT_TRUE(parent) << parent.error().message();
    return parent ? std::move(*parent) : nullptr;
  }
  std::unique_ptr<ParentIPC> Started(std::vector<std::string> argv, ParentOptions options = {}) {
    auto parent = Make(std::move(argv), std::move(options));
    if (Error err = parent->Start()) ADD_FAILURE() << "Start: " << err.message();
    return parent;
  }
  void TearDown() override {
    api_.Release();
    for (int pgid : groups_) ::kill(-pgid, SIGKILL);
  }
  // The child's group, killed at the end should a test fail to end it.
  int Group(const ParentIPC& parent) {
    groups_.push_back(parent.Pid());
    return parent.Pid();
  }
  void ExpectGroupGone(int pgid) {
    if (!haveProc()) return;
    std::vector<int> left;
    EXPECT_TRUE(WaitUntil([&] { return (left = liveGroupMembers(pgid)).empty(); }, kLiveness))
        << "group " << pgid << " still has " << left.size() << " running, the first " << left.front();
  }

  // Public: the tables' steps reach them through the fixture.
 public:
  ParentIpcApi api_;
  Command cmd_;
  std::atomic<int> callsSent_{0};
  std::atomic<int> internalErrors_{0};
  std::vector<int> groups_;
};

// Whatever is in flight, Shutdown ends the child and everything in its
// group, and the calls still waiting end with the termination text.
TEST_F(ShutdownTest, EndsTheChildWhateverIsInFlight) {
  using Outcome = std::expected<Vals, Error>;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Puts calls in flight; an outgoing one it returns is checked afterwards.
    std::function<std::optional<std::future<Outcome>>(ShutdownTest&, ParentIPC&)> inFlight;
    std::string expected;
  };
  auto nothing = [](ShutdownTest&, ParentIPC&) -> std::optional<std::future<Outcome>> { return std::nullopt; };
  const std::vector<Case> cases = {
      {"the child's call blocked in a parent method",
       {"call-block"},
       [](ShutdownTest& t, ParentIPC&) -> std::optional<std::future<Outcome>> {
         EXPECT_TRUE(t.api_.AwaitBlocked());
         return std::nullopt;
       },
       ""},
      {"calls both ways held open",
       {"serve"},
       [](ShutdownTest& t, ParentIPC& parent) -> std::optional<std::future<Outcome>> {
         auto call = std::async(std::launch::async, [&parent] { return parent.Call("Child.BlockViaParent"); });
         EXPECT_TRUE(t.api_.AwaitBlocked());
         return call;
       },
       ""},
      {"a large call the child never reads",
       {"never-read"},
       [](ShutdownTest& t, ParentIPC& parent) -> std::optional<std::future<Outcome>> {
         auto call = std::async(std::launch::async, [&parent] {
           return parent.Call("Child.Echo", std::string(std::size_t{64} << 20, 'x'));
         });
         EXPECT_TRUE(WaitUntil([&] { return t.callsSent_ > 0; }, kLiveness));
         return call;
       },
       ""},
      {"a child that ignores SIGINT",
       {"deaf"},
       nothing,
       "shutdown: killed after 300ms grace: cmd wait: signal: killed"},
      {"a grandchild that sh -c started", underShell("serve"), nothing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.blocked = 0;
    api_.released = false;
    callsSent_ = 0;
    auto parent = Started(c.argv);
    const int pgid = Group(*parent);
    auto call = c.inFlight(*this, *parent);

    Error err = parent->Shutdown(300ms);
    EXPECT_EQ(err.message(), c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(err.kind(), Error::Kind::Killed);
      ASSERT_TRUE(err.FindWaitStatus());
      EXPECT_EQ(err.FindWaitStatus()->signal, SIGKILL);
    }
    if (call) {
      ASSERT_EQ(call->wait_for(kLiveness), std::future_status::ready);
      auto outcome = call->get();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), "call cancelled due to ipc termination");
    }
    ExpectGroupGone(pgid);
    EXPECT_EQ(parent->Shutdown(0s).message(), c.expected) << "a second Shutdown returns the first outcome";
    EXPECT_EQ(parent->Wait().message(), "ipc has already been waited for");
    auto after = parent->Call("Child.Div", 1, 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Error::Kind::Stopping);
    api_.Release();  // the parent's destruction waits for Block to return
  }
}

// Calls that end within the grace get their answers.
TEST_F(ShutdownTest, CallsThatFinishWithinTheGraceAreAnswered) {
  auto parent = Started({"serve"});
  auto call = std::async(std::launch::async, [&] { return parent->Call("Child.Sleep", 200); });
  ASSERT_TRUE(WaitUntil([&] { return callsSent_ > 0; }, kLiveness));
  EXPECT_EQ(parent->Shutdown(kLiveness).message(), "");
  auto outcome = call.get();
  EXPECT_TRUE(outcome) << outcome.error().message();
}

// Shutdown after any earlier step reports what Wait would, and always leaves
// the child ended.
TEST_F(ShutdownTest, WorksFromEveryStateAfterStart) {
  struct Case {
    const char* name;
    std::vector<std::string> scenario;
    ParentOptions options;
    // The steps before Shutdown, with what each one returns.
    std::function<void(ShutdownTest&, ParentIPC&)> before;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"after a Wait that left the child running",
       {"unknown-response"},
       {},
       [](ShutdownTest&, ParentIPC& parent) {
         EXPECT_FALSE(parent.Start());
         EXPECT_EQ(parent.Wait().message(), "ipc internal error: received response for unknown call id: 99");
       },
       ""},
      {"with an internal error nobody collected",
       {"unknown-response"},
       {},
       [](ShutdownTest& t, ParentIPC& parent) {
         EXPECT_FALSE(parent.Start());
         EXPECT_TRUE(WaitUntil([&] { return t.internalErrors_ > 0; }, kLiveness));
       },
       "ipc internal error: received response for unknown call id: 99"},
      {"after Stop",
       {"serve"},
       {},
       [](ShutdownTest&, ParentIPC& parent) {
         EXPECT_FALSE(parent.Start());
         EXPECT_EQ(parent.Stop().message(), "");
       },
       ""},
      {"after Wait reported an exit status",
       {"exit-after-connect", "3"},
       {},
       [](ShutdownTest&, ParentIPC& parent) {
         EXPECT_FALSE(parent.Start());
         EXPECT_EQ(parent.Wait().message(), "cmd wait: exit status 3");
       },
       "cmd wait: exit status 3"},
      {"after an accept timeout",
       {"never"},
       {.connectTimeout = 300ms},
       [](ShutdownTest&, ParentIPC& parent) { EXPECT_EQ(parent.Start().message(), "accept timeout"); },
       "cmd wait: signal: killed"},
      {"before Start", {"serve"}, {}, [](ShutdownTest&, ParentIPC&) {}, "ipc child process has not been started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internalErrors_ = 0;
    auto parent = Make(c.scenario, c.options);
    c.before(*this, *parent);
    const int pgid = parent->Pid();
    if (pgid != 0) groups_.push_back(pgid);
    EXPECT_EQ(parent->Shutdown(300ms).message(), c.expected);
    EXPECT_EQ(parent->Shutdown(300ms).message(), c.expected);
    if (pgid != 0) ExpectGroupGone(pgid);
  }
}

// Kill ends the child at once, with its group; Wait tells the kill.
TEST_F(ShutdownTest, KillEndsTheChildAndItsGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool processGroup;
  };
  for (const Case& c : {Case{"a grandchild that sh -c started", underShell("serve"), true},
                        Case{"a child in our own group", {"serve"}, false}}) {
    SCOPED_TRACE(c.name);
    auto parent = Make(c.argv, {}, c.processGroup);
    EXPECT_EQ(parent->Kill().message(), "ipc child process has not been started");
    ASSERT_FALSE(parent->Start());
    if (c.processGroup && haveProc()) {
      const int pgid = Group(*parent);
      EXPECT_TRUE(WaitUntil([&] { return liveGroupMembers(pgid).size() >= 2; }, kLiveness)) << "the shell's sleep runs";
    }
    EXPECT_EQ(parent->Kill().message(), "");
    Error err = parent->Wait();
    EXPECT_EQ(err.message(), "cmd wait: signal: killed");
    ASSERT_TRUE(err.FindWaitStatus());
    EXPECT_EQ(err.FindWaitStatus()->signal, SIGKILL);
    if (c.processGroup) ExpectGroupGone(parent->Pid());
    EXPECT_EQ(parent->Kill().message(), "send SIGKILL: os: process already finished");
  }
}

TEST_F(ShutdownTest, ChildLeadsAGroupOfItsOwnOnlyWhenAsked) {
  for (bool processGroup : {false, true}) {
    SCOPED_TRACE(processGroup ? "processGroup" : "default");
    auto parent = Make({"serve"}, {}, processGroup);
    ASSERT_FALSE(parent->Start());
    EXPECT_EQ(::getpgid(parent->Pid()), processGroup ? parent->Pid() : ::getpgrp());
    EXPECT_EQ(parent->Shutdown(kLiveness).message(), "");
  }
}

// The case behind process groups: a shell child that never connects is
// killed after the connect timeout, and so is the `sleep` it started, which
// would otherwise hold the child's stderr open and keep a drain of it
// waiting long after Start gave up.
TEST_F(ShutdownTest, ConnectTimeoutKillsTheWholeGroupAndFreesTheChildsStderr) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto parent = Make(underShell("never"), {.connectTimeout = 300ms});
  parent->command().stderrFd = fds[1];
  Error err = parent->Start();
  ::close(fds[1]);
  EXPECT_EQ(err.message(), "accept timeout");
  const int pgid = Group(*parent);
  EXPECT_EQ(parent->Wait().message(), "cmd wait: signal: killed");
  pollfd readable{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kLiveness).count())), 1)
      << "something still holds the child's stderr";
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0) << "end of file: nothing holds the write end any more";
  ::close(fds[0]);
  ExpectGroupGone(pgid);
}

// The options reach what they set: the context bounds calls, the trace sees
// them.
TEST_F(ShutdownTest, OptionsSetTheContextAndTheTrace) {
  Context canceled = Context::WithCancel();
  canceled.Cancel();
  std::atomic<int> sent{0}, internalErrors{0};
  auto parent = Started({"serve"}, {.context = canceled, .trace = [&](const TraceEvent& event) {
                                      if (event.kind == TraceEvent::Kind::kCallSent && event.method == "Child.Div")
                                        ++sent;
                                      if (event.kind == TraceEvent::Kind::kInternalError) ++internalErrors;
                                    }});
  auto call = parent->Call("Child.Div", 4, 2);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "context canceled");
  EXPECT_EQ(sent.load(), 1) << "the line is still sent, and traced";
  // The child answers the call that has gone: unlike a call's own context,
  // the connection's does not make its calls' late answers expected.
  ASSERT_TRUE(WaitUntil([&] { return internalErrors > 0; }, kLiveness));
  // The context ended the call, not the connection: the child is still
  // there to be shut down, which reports the answer.
  EXPECT_EQ(parent->Shutdown(kLiveness).message(), "ipc internal error: received response for unknown call id: 0");
}

}  // namespace
}  // namespace velmor::ipc
