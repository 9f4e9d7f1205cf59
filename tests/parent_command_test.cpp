// The child's command as Start runs it (the parent's own copy, edits to it
// after NewParent, the caller's object gone or changed meanwhile, captured
// standard streams, environment, working directory), per-call deadlines and
// the trace hook, against real child processes (tests/child) over real Unix
// sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/stop_when_idle.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kLiveness = 10s;

struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    std::lock_guard lock(mu);
    ++divCalls;
    cv.notify_all();
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  Error Report(std::string text) {
    std::lock_guard lock(mu);
    reports.push_back(std::move(text));
    cv.notify_all();
    return {};
  }
  // The first report (bounded wait), or "<none>".
  std::string FirstReport() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kLiveness, [&] { return !reports.empty(); })) return "<none>";
    return reports.front();
  }
  bool DivCalled() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLiveness, [&] { return divCalls > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  int divCalls = 0;
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div, Report)

// A pipe whose read end the test keeps; both ends close-on-exec here (the
// spawn hands the write end to the child as one of its streams).
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int writeEnd() const { return fds[1]; }
  void closeWriteEnd() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Everything up to and including the first line break (bounded wait).
  std::string ReadLine() {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    char c = 0;
    while (out.empty() || out.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out + "<no line>";
      if (::read(fds[0], &c, 1) != 1) return out + "<end of stream>";
      out.push_back(c);
    }
    return out;
  }
  // Everything until the end of the stream (bounded wait).
  std::string ReadAll() {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out + "<no end of stream>";
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int fds[2] = {-1, -1};
};

// Collects trace events as "<kind> <id> <method> <bytes> <error or ok>".
struct TraceLog {
  TraceHook Hook() {
    return [this](const TraceEvent& event) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(TraceKindName(event.kind)) + " " + std::to_string(event.id) + " " +
                      std::string(event.method) + " " + std::to_string(event.bytes) + " " +
                      (event.error ? event.error.message() : "ok"));
      cv.notify_all();
    };
  }
  // Waits (bounded) until a line equal to `line` has come.
  bool Saw(const std::string& line) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLiveness, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

class ParentCommandTest : public ::testing::Test {
 protected:
  std::unique_ptr<ParentIPC> Make(std::vector<std::string> scenario) {
    cmd_ = MakeCommand(VELMOR_TEST_CHILD, std::move(scenario));
    auto parent = NewParent(cmd_, &api_);
    EXPECT_TRUE(parent) << parent.error().message();
    return parent ? std::move(*parent) : nullptr;
  }

  ParentIpcApi api_;
  TraceLog trace_;  // outlives the parent, which may tell it of its end
  Command cmd_;
};

// Factories that hand back only the parent, the Command they gave NewParent
// already gone: one on the heap freed right after NewParent, or a local of
// the function, as such a helper naturally builds it.
std::unique_ptr<ParentIPC> newParentFromLocal(ParentIpcApi& api, std::vector<std::string> scenario) {
  Command cmd = MakeCommand(VELMOR_TEST_CHILD, std::move(scenario));
  auto parent = NewParent(cmd, &api);
  EXPECT_TRUE(parent) << parent.error().message();
  return parent ? std::move(*parent) : nullptr;
}

std::unique_ptr<ParentIPC> newParentFromFreed(ParentIpcApi& api, std::vector<std::string> scenario) {
  auto cmd = std::make_unique<Command>(MakeCommand(VELMOR_TEST_CHILD, std::move(scenario)));
  auto parent = NewParent(*cmd, &api);
  cmd.reset();
  EXPECT_TRUE(parent) << parent.error().message();
  return parent ? std::move(*parent) : nullptr;
}

// The parent runs its own copy of the command: with the caller's object
// gone, it still holds the socket arguments and the standard streams, takes
// edits, and the child it starts calls both ways and stops cleanly.
TEST(ParentCommandLifetimeTest, CallersCommandGoneBeforeStart) {
  struct Case {
    const char* name;
    std::unique_ptr<ParentIPC> (*make)(ParentIpcApi&, std::vector<std::string>);
  };
  for (const Case& c : {Case{"freed right after NewParent", newParentFromFreed},
                        Case{"a local of a function that has returned", newParentFromLocal}}) {
    SCOPED_TRACE(c.name);
    ParentIpcApi api;
    auto parent = c.make(api, {"call-parent"});
    ASSERT_TRUE(parent);
    const ParentIPC& constParent = *parent;
    EXPECT_EQ(constParent.command().args,
              (std::vector<std::string>{VELMOR_TEST_CHILD, "call-parent", "--ipc-socket", parent->SocketPath()}));
    EXPECT_EQ(constParent.command().stdoutFd, 1);
    EXPECT_EQ(constParent.command().stderrFd, 2);
    Pipe out;
    parent->command().stdoutFd = out.writeEnd();
    ASSERT_EQ(parent->Start().message(), "");
    out.closeWriteEnd();
    auto div = RemoteCall<std::int64_t>(*parent, "Child.Div", 9, 3);
    ASSERT_TRUE(div) << div.error().message();
    EXPECT_EQ(*div, 3);
    EXPECT_EQ(out.ReadLine(), "parent Div = 4\n");
    EXPECT_EQ(stopWhenIdle(*parent).message(), "");
    EXPECT_EQ(out.ReadAll(), "");
  }
}

// Start runs command() as it stands: a scenario changed there after
// NewParent is the one the child runs, and its standard error and output
// reach the pipes set meanwhile. NewParent has set the streams and appended
// the socket arguments in the caller's object and in the parent's copy
// alike.
TEST_F(ParentCommandTest, EditsThroughCommandAreRunIncludingCapturedStreams) {
  auto parent = Make({"serve", "unused"});
  ASSERT_EQ(cmd_.stdoutFd, 1);
  ASSERT_EQ(cmd_.stderrFd, 2);
  ASSERT_EQ(cmd_.args.back(), parent->SocketPath());
  Command& cmd = parent->command();
  ASSERT_EQ(cmd.stdoutFd, 1);
  ASSERT_EQ(cmd.stderrFd, 2);
  ASSERT_EQ(cmd.args, cmd_.args);
  cmd.args[1] = "stderr";
  cmd.args[2] = "to the pipe";
  Pipe err;
  Pipe out;
  cmd.stderrFd = err.writeEnd();
  cmd.stdoutFd = out.writeEnd();
  ASSERT_FALSE(parent->Start());
  err.closeWriteEnd();  // the child holds its own copies
  out.closeWriteEnd();
  auto div = parent->Call("Child.Div", 9, 3);
  ASSERT_TRUE(div) << div.error().message();
  // The child serves from the moment it connects, so the lines may come
  // after the answer: read them before SIGINT can end the child.
  EXPECT_EQ(err.ReadLine(), "stderr: to the pipe\n");
  EXPECT_EQ(out.ReadLine(), "stdout: to the pipe\n");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  EXPECT_EQ(err.ReadAll(), "");
  EXPECT_EQ(out.ReadAll(), "");
}

TEST_F(ParentCommandTest, ArgumentEditsReachTheChild) {
  auto parent = Make({"serve"});
  parent->command().args[1] = "call-parent";  // the child then calls ParentIpcApi.Div
  Pipe out;
  parent->command().stdoutFd = out.writeEnd();
  ASSERT_FALSE(parent->Start());
  out.closeWriteEnd();
  EXPECT_TRUE(api_.DivCalled());
  // The child prints once it has the answer; SIGINT before that would end
  // it first.
  EXPECT_EQ(out.ReadLine(), "parent Div = 4\n");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  EXPECT_EQ(out.ReadAll(), "");
}

// Once NewParent has returned, the caller's object is the caller's alone:
// changing it, even into a command that could not run, changes nothing the
// child gets.
TEST_F(ParentCommandTest, CallersObjectChangedAfterNewParentIsNotRun) {
  auto parent = Make({"call-parent"});
  Pipe out;
  parent->command().stdoutFd = out.writeEnd();
  cmd_.program = "velmor-no-such-program";
  cmd_.args = {"velmor-no-such-program", "exit", "3"};
  cmd_.stdoutFd = -1;
  cmd_.env = std::vector<std::string>{};
  cmd_.workingDir = "/nonexistent/velmor-dir";
  ASSERT_EQ(parent->Start().message(), "");
  out.closeWriteEnd();
  EXPECT_TRUE(api_.DivCalled());
  EXPECT_EQ(out.ReadLine(), "parent Div = 4\n");
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  EXPECT_EQ(parent->command().program, VELMOR_TEST_CHILD);
}

// The child's environment (inherited with changes, or replaced) and its
// working directory, as the child itself reports them.
TEST_F(ParentCommandTest, ChildSeesEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(::setenv("VELMOR_T_KEPT", "k", 1), 0);
  ASSERT_EQ(::setenv("VELMOR_T_GONE", "g", 1), 0);
  const std::string here = std::filesystem::current_path().string();
  char dirTemplate[] = "/tmp/velmor-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = std::filesystem::canonical(dirTemplate).string();

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> overrides;
    std::string workingDir;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"inherited", std::nullopt, {}, "", "cwd=" + here + " VELMOR_T_KEPT=k VELMOR_T_SET unset VELMOR_T_GONE=g"},
      {"inherited with changes, later ones winning",
       std::nullopt,
       {"VELMOR_T_SET=1", "VELMOR_T_GONE", "VELMOR_T_SET=two=2"},
       dir,
       "cwd=" + dir + " VELMOR_T_KEPT=k VELMOR_T_SET=two=2 VELMOR_T_GONE unset"},
      {"replaced, with changes",
       std::vector<std::string>{"VELMOR_T_SET=a", "VELMOR_T_GONE=b", "VELMOR_T_GONE=c"},
       {"VELMOR_T_GONE"},
       dir,
       "cwd=" + dir + " VELMOR_T_KEPT unset VELMOR_T_SET=a VELMOR_T_GONE unset"},
      {"replaced by nothing",
       std::vector<std::string>{},
       {},
       "",
       "cwd=" + here + " VELMOR_T_KEPT unset VELMOR_T_SET unset VELMOR_T_GONE unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentIpcApi api;
    cmd_ = MakeCommand(VELMOR_TEST_CHILD, {"report-env", "VELMOR_T_KEPT", "VELMOR_T_SET", "VELMOR_T_GONE"});
    auto parent = NewParent(cmd_, &api);
    ASSERT_TRUE(parent);
    (*parent)->command().env = c.env;
    (*parent)->command().envOverrides = c.overrides;
    (*parent)->command().workingDir = c.workingDir;
    ASSERT_FALSE((*parent)->Start());
    EXPECT_EQ(api.FirstReport(), c.report);
    EXPECT_EQ(stopWhenIdle(**parent).message(), "");
  }
  ::unsetenv("VELMOR_T_KEPT");
  ::unsetenv("VELMOR_T_GONE");
  std::filesystem::remove(dir);
}

// A working directory that does not exist fails Start with the spawn's
// reason, and leaves no socket file behind.
TEST_F(ParentCommandTest, MissingWorkingDirectoryFailsStart) {
  auto parent = Make({"serve"});
  parent->command().workingDir = "/nonexistent/velmor-dir";
  Error err = parent->Start();
  EXPECT_EQ(err.message(), "cmd start: chdir /nonexistent/velmor-dir: No such file or directory");
  cmd_ = MakeCommand(VELMOR_TEST_CHILD, {"serve"});
  auto notADirectory = NewParent(cmd_, &api_);
  ASSERT_TRUE(notADirectory);
  (*notADirectory)->command().workingDir = VELMOR_TEST_CHILD;
  EXPECT_EQ((*notADirectory)->Start().message(),
            std::string("cmd start: chdir ") + VELMOR_TEST_CHILD + ": Not a directory");
  EXPECT_FALSE(std::filesystem::exists(parent->SocketPath()));

  // A relative program path is looked for in the working directory.
  cmd_ = MakeCommand("./velmor-no-such-child", {"serve"});
  auto missing = NewParent(cmd_, &api_);
  ASSERT_TRUE(missing);
  (*missing)->command().workingDir = "/tmp";
  EXPECT_EQ((*missing)->Start().message(),
            "cmd start: exec: \"./velmor-no-such-child\" in working directory /tmp: No such file or directory");
}

// A call that outlives its own deadline fails alone: the child's late
// answer is dropped, the next call succeeds, and Stop finds no internal
// error.
TEST_F(ParentCommandTest, OwnDeadlineOnAChildCallLeavesTheConnectionHealthy) {
  auto parent = Make({"serve"});
  parent->SetTrace(trace_.Hook());
  ASSERT_FALSE(parent->Start());
  auto slow = RemoteCall<Vals>(*parent, Context::WithTimeout(50ms), "Child.Sleep", 300);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "call to Child.Sleep failed: context deadline exceeded");
  auto div = RemoteCall<std::int64_t>(*parent, Context::WithTimeout(1h), "Child.Div", 10, 2);
  ASSERT_TRUE(div) << div.error().message();
  EXPECT_EQ(*div, 5);
  const std::string lateAnswer = R"({"type":2,"id":0,"method":"","args":null,"result":null,"error":""})";
  EXPECT_TRUE(trace_.Saw("late-answer 0  " + std::to_string(lateAnswer.size() + 1) + " ok"));
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");
}

// One call each way, as the parent's trace tells it, byte for byte.
TEST_F(ParentCommandTest, TraceTellsOneCallEachWay) {
  auto parent = Make({"call-parent"});
  Pipe out;  // the scenario's line stays off the test's output
  parent->command().stdoutFd = out.writeEnd();
  parent->SetTrace(trace_.Hook());
  ASSERT_FALSE(parent->Start());
  auto div = parent->Call("Child.Div", 10, 2);
  ASSERT_TRUE(div) << div.error().message();
  auto size = [](std::string_view line) { return std::to_string(line.size() + 1); };
  const std::string call = R"({"type":1,"id":0,"method":"Child.Div","args":[10,2],"result":null,"error":""})";
  const std::string answer = R"({"type":2,"id":0,"method":"","args":null,"result":[5],"error":""})";
  const std::string incoming =
      R"({"type":1,"id":0,"method":"ParentIpcApi.Div","args":[12,3],"result":null,"error":""})";
  const std::string response = R"({"type":2,"id":0,"method":"","args":null,"result":[4],"error":""})";
  EXPECT_TRUE(trace_.Saw("incoming-finished 0 ParentIpcApi.Div " + size(response) + " ok"));
  EXPECT_EQ(stopWhenIdle(*parent).message(), "");

  // (An internal error may follow when the connection closes before the
  // child's end of stream is read: the read error.)
  std::vector<std::string> outgoing, served;
  for (const std::string& line : trace_.Lines()) {
    if (line.starts_with("internal-error")) continue;
    (line.find("ParentIpcApi") != std::string::npos ? served : outgoing).push_back(line);
  }
  EXPECT_EQ(outgoing, (std::vector<std::string>{"call-sent 0 Child.Div " + size(call) + " ok",
                                                "call-ended 0 Child.Div " + size(answer) + " ok"}));
  EXPECT_EQ(served, (std::vector<std::string>{"incoming-started 0 ParentIpcApi.Div " + size(incoming) + " ok",
                                              "incoming-finished 0 ParentIpcApi.Div " + size(response) + " ok"}));
}

}  // namespace
}  // namespace velmor::ipc
