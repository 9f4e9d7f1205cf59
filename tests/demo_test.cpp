// The demonstration program, run as a whole: against the real Node child,
// and against scripted children standing in for `node` on the search path.
// Its endpoint is also called directly.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parent_api.hpp"
#include "platform/platform.hpp"
#include "support/descriptors.hpp"
#include "velmor/ipc/endpoint.hpp"

namespace velmor::ipc {
namespace {

namespace fs = std::filesystem;

struct DemoRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string envPath() {
  const char* path = ::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// Runs the demo in `dir` with PATH set to `path` and extra environment.
DemoRun runDemo(const std::string& dir, const std::string& path, std::vector<std::string> extraEnv = {}) {
  DemoRun run;
  auto outPipe = platform::Pipe();
  auto errPipe = platform::Pipe();
  if (!outPipe || !errPipe) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  platform::SpawnOptions options;
  options.program = VELMOR_DEMO_PROGRAM;
  options.stdoutFd = outPipe->second.get();
  options.stderrFd = errPipe->second.get();
  options.workingDir = dir;
  std::vector<std::string> env = {"PATH=" + path};
  for (const char* name : {"HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (auto& e : extraEnv) env.push_back(std::move(e));
  options.env = std::move(env);
  auto child = platform::ChildProcess::Spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return run;
  }
  outPipe->second.reset();
  errPipe->second.reset();
  std::thread errReader([&] { run.err = platform::ReadAll(errPipe->first).value_or("<read failed>"); });
  run.out = platform::ReadAll(outPipe->first).value_or("<read failed>");
  errReader.join();
  auto status = (*child)->Wait();
  if (status && status->signal == 0) run.exitCode = status->exitCode;
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The messages of the log lines, after checking each line's time stamp.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : lines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, kLogLine)) out.push_back(m[1]);
  }
  return out;
}

// A directory whose only `node` is a script starting the test child.
class FakeNodeDir {
 public:
  FakeNodeDir() {
    char pattern[] = "/tmp/velmor-demo-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/bin");
    const std::string node = dir_ + "/bin/node";
    std::ofstream(node) << "#!/bin/sh\nexec '" << VELMOR_TEST_CHILD << "' \"$@\"\n";
    ::chmod(node.c_str(), 0755);
  }
  ~FakeNodeDir() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string bin() const { return dir_ + "/bin"; }

 private:
  std::string dir_;
};

const std::vector<std::string> kSuccessLog = {"call result parent->ts Div = 5",
                                              "call result parent->ts XorData = 5a5a5a5a5a5a5a5a5a5a"};

TEST(DemoTest, RunsAgainstTheRealNodeChild) {
  ASSERT_TRUE(fs::exists(std::string(VELMOR_SOURCE_DIR) + "/ts/dist/index.js"))
      << "build the Node child first (make test does: cd ts && npm ci && npm run build)";
  DemoRun run = runDemo(VELMOR_SOURCE_DIR, envPath());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(logMessages(run.err), kSuccessLog) << run.err;
  EXPECT_EQ(lines(run.err).size(), 2u) << run.err;
  EXPECT_FALSE(run.out.empty()) << "the child prints the result of its own call to the parent";
}

TEST(DemoTest, ScriptedChildrenGiveTheDocumentedOutcomes) {
  FakeNodeDir fake;
  struct Case {
    const char* scenario;
    const char* param;
    int exitCode;
    std::string failure;  // the error; empty for success
  };
  const std::vector<Case> cases = {
      {"ts-serve", "", 0, ""},
      {"ignore-sigint", "1", 0, ""},  // survives the first SIGINT, ends by the second
      {"ts-div-error", "", 2, "call to TsIpcApi.Div failed: remote error: bad div"},
      {"exit", "3", 2, "cmd exited before accepting connection: exit status 3"},
  };
  for (const Case& c : cases) {
    DemoRun run =
        runDemo(fake.dir(), fake.bin(),
                {std::string("VELMOR_TEST_SCENARIO=") + c.scenario, std::string("VELMOR_TEST_PARAM=") + c.param});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.scenario << "\n" << run.err;
    if (c.failure.empty()) {
      EXPECT_EQ(logMessages(run.err), kSuccessLog) << c.scenario;
      EXPECT_EQ(lines(run.err).size(), 2u) << run.err;
    } else {
      EXPECT_EQ(logMessages(run.err), std::vector<std::string>{c.failure}) << c.scenario;
      EXPECT_NE(run.err.find("\npanic: " + c.failure + "\n"), std::string::npos) << run.err;
    }
  }
}

// The demo's calls end by the child's answers, not by the child's end: a
// child that answers and exits at once, even right behind a 10 MB line the
// demo must read and skip first, gives exit 0 in every run.
TEST(DemoTest, ChildThatAnswersAndExitsAtOnceSucceedsEveryRun) {
  FakeNodeDir fake;
  for (int run = 0; run < 25; ++run) {
    DemoRun r = runDemo(fake.dir(), fake.bin(), {"VELMOR_TEST_SCENARIO=ts-answer-exit", "VELMOR_TEST_PARAM=10000000"});
    EXPECT_EQ(r.exitCode, 0) << "run " << run << "\n" << r.err;
    EXPECT_EQ(logMessages(r.err), kSuccessLog) << "run " << run;
    EXPECT_EQ(lines(r.err).size(), 2u) << "run " << run << "\n" << r.err;
    if (::testing::Test::HasFailure()) break;  // one failed run tells it all
  }
}

TEST(DemoTest, FailsWithoutNodeOnThePath) {
  FakeNodeDir empty;
  fs::remove(empty.bin() + "/node");
  DemoRun run = runDemo(empty.dir(), empty.bin());
  EXPECT_EQ(run.exitCode, 2);
  const std::string failure = "cmd start: exec: \"node\": executable file not found in $PATH";
  EXPECT_EQ(logMessages(run.err), std::vector<std::string>{failure});
  EXPECT_NE(run.err.find("panic: " + failure + "\n"), std::string::npos) << run.err;
}

TEST(DemoTest, FailsWhenTheScriptIsMissing) {
  FakeNodeDir dirWithoutScript;
  DemoRun run = runDemo(dirWithoutScript.dir(), envPath());
  EXPECT_EQ(run.exitCode, 2);
  const auto messages = logMessages(run.err);
  ASSERT_EQ(messages.size(), 1u) << run.err;
  EXPECT_EQ(messages[0], "cmd exited before accepting connection: exit status 1");
}

TEST(DemoTest, ChildThatNeverConnectsTimesOut) {
  FakeNodeDir fake;
  DemoRun run = runDemo(fake.dir(), fake.bin(), {"VELMOR_TEST_SCENARIO=never"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(logMessages(run.err), std::vector<std::string>{"accept timeout"});
  EXPECT_NE(run.err.find("panic: accept timeout\n"), std::string::npos);
}

TEST(DemoEndpointTest, DivAndXorDataDirectly) {
  const ParentIpcApi api;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct DivCase {
    std::int64_t a, b, want;
    const char* error;
  };
  for (const DivCase& c : {DivCase{-9, 2, -4, ""}, DivCase{10, 2, 5, ""}, DivCase{7, 0, 0, "zero division"},
                           DivCase{kMin, -1, kMin, ""}}) {
    auto [q, err] = api.Div(c.a, c.b);
    EXPECT_EQ(q, c.want) << c.a << "/" << c.b;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(static_cast<bool>(err), *c.error != '\0');
  }
  struct XorCase {
    Bytes a, b;
    const char* error;
  };
  for (const XorCase& c : {XorCase{{1, 2, 3}, {1, 2, 3, 4}, "input data length mismatch"},
                           XorCase{{}, {1}, "empty input data"}, XorCase{{1}, {}, "empty input data"}}) {
    auto [out, err] = api.XorData(c.a, c.b);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(out.has_value()) << "an absent byte string";
  }
  auto [out, err] = api.XorData(Bytes(10, 0xAA), Bytes(10, 0xF0));
  EXPECT_FALSE(err);
  EXPECT_EQ(out, Bytes(10, 0x5A));
}

}  // namespace
}  // namespace velmor::ipc
