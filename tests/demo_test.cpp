// The demonstration program, run as a whole: against the real Node child,
// and against scripted children standing in for `node` on the search path.
// Its endpoint is also called directly.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parent_api.hpp"
#include "platform/platform.hpp"
#include "program_run.hpp"
#include "support/descriptors.hpp"
#include "support/stop_when_idle.hpp"
#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

namespace fs = std::filesystem;

using DemoRun = ProgramRun;

std::string envPath() {
  const char* path = ::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// Runs the demo in `dir` with PATH set to `path` and extra environment.
DemoRun runDemo(const std::string& dir, const std::string& path, std::vector<std::string> extraEnv = {}) {
  platform::SpawnOptions options;
  options.program = VELMOR_DEMO_PROGRAM;
  options.workingDir = dir;
  std::vector<std::string> env = {"PATH=" + path};
  for (const char* name : {"HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (auto& e : extraEnv) env.push_back(std::move(e));
  options.env = std::move(env);
  return RunProgram(std::move(options));
}

const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The messages of the log lines, after checking each line's time stamp.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, kLogLine)) out.push_back(m[1]);
  }
  return out;
}

// A directory whose only `node` is a script starting `program` (the test
// child by default) with node's arguments.
class FakeNodeDir {
 public:
  explicit FakeNodeDir(const std::string& program = VELMOR_TEST_CHILD) {
    char pattern[] = "/tmp/velmor-demo-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/bin");
    const std::string node = dir_ + "/bin/node";
    std::ofstream(node) << "#!/bin/sh\nexec '" << program << "' \"$@\"\n";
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
  EXPECT_EQ(SplitLines(run.err).size(), 2u) << run.err;
  EXPECT_FALSE(run.out.empty()) << "the child prints the result of its own call to the parent";
}

#ifdef VELMOR_CPP_CHILD
// The demo as it is, with a `node` on its path that starts the C++ child
// (which ignores the script argument): the same log and the same output
// from the child as with the Node child.
TEST(DemoTest, RunsAgainstTheCppChildAsAgainstTheNodeChild) {
  ASSERT_TRUE(fs::exists(std::string(VELMOR_SOURCE_DIR) + "/ts/dist/index.js"));
  const DemoRun node = runDemo(VELMOR_SOURCE_DIR, envPath());
  FakeNodeDir cpp(VELMOR_CPP_CHILD);
  const DemoRun cppRun = runDemo(cpp.dir(), cpp.bin());
  for (const DemoRun* run : {&node, &cppRun}) {
    EXPECT_EQ(run->exitCode, 0) << run->err;
    EXPECT_EQ(logMessages(run->err), kSuccessLog) << run->err;
    EXPECT_EQ(SplitLines(run->err).size(), 2u) << run->err;
  }
  EXPECT_EQ(cppRun.out, "call result ts->parent Div = 4\n");
  EXPECT_EQ(cppRun.out, node.out);
}

// One call to both children, and what each answered.
struct Answer {
  Vals result;
  std::string error;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << "{error \"" << a.error << "\", ";
  if (!a.result) return os << "no result}";
  os << a.result->size() << " value(s):";
  for (const Value& v : *a.result) {
    os << " " << KindName(v.kind());
    if (const double* d = v.ifDouble()) os << " " << *d;
    if (const std::string* t = v.ifText()) os << " \"" << *t << "\"";
  }
  return os << "}";
}

// The Node child and the C++ child, driven by the demo's endpoint, answer
// every call alike: results, error texts, and the kinds a wrong argument is
// named by, a null argument included, which each side's dispatcher refuses
// before the method runs.
TEST(DemoTest, NodeAndCppChildrenAnswerAlike) {
  ASSERT_TRUE(fs::exists(std::string(VELMOR_SOURCE_DIR) + "/ts/dist/index.js"));
  ParentIpcApi api;
  Command nodeCmd = MakeCommand("node", {std::string(VELMOR_SOURCE_DIR) + "/ts/dist/index.js"});
  Command cppCmd = MakeCommand(VELMOR_CPP_CHILD);
  auto nodeParent = NewParent(nodeCmd, &api);
  auto cppParent = NewParent(cppCmd, &api);
  ASSERT_TRUE(nodeParent && cppParent);
  ASSERT_EQ((*nodeParent)->Start().message(), "");
  ASSERT_EQ((*cppParent)->Start().message(), "");

  const auto list = [](std::initializer_list<Value> values) { return Vals(std::vector<Value>(values)); };
  const auto blob = [](std::string base64) {
    return Value(Value::Object{{"d", Value(std::move(base64))}, {"t", Value("blob")}});
  };
  const std::string panicked = "handle call panicked: ";
  const std::string notInteger = panicked + "Div: parameter a must be an integer, got ";
  const std::string notBytes = panicked + "XorData: parameter data1 must be a byte string (blob object), got ";
  // Operands long enough that the C++ child decodes the second a slice at
  // a time (64 KiB of text each): text that is not strict Base64 inside a
  // later slice, at the end of the first, or in the last is refused as a
  // short one is.
  const Bytes longA(100000, 0xAA);
  const std::string longB = Base64Encode(Bytes(100000, 0xF0));
  const std::string longXor = Base64Encode(Bytes(100000, 0x5A));
  const std::string notBytes2 = panicked + "XorData: parameter data2 must be a byte string (blob object), got object";
  const auto spoiled = [&longB](std::size_t at, std::string_view with) {
    std::string text = longB;
    text.replace(at, with.size(), with);
    return text;
  };
  struct Case {
    std::string method;
    Vals args;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"TsIpcApi.Div", list({10, 2}), {list({5.0}), ""}},
      {"TsIpcApi.Div", list({-1, 5}), {list({0.0}), ""}},  // never -0
      {"TsIpcApi.Div", list({7, -2}), {list({-3.0}), ""}},
      {"TsIpcApi.Div", list({7, 0}), {list({0.0}), "zero division"}},
      {"TsIpcApi.Div", list({1e21, 1}), {list({1e21}), ""}},
      {"TsIpcApi.Div", list({2.5, 1}), {std::nullopt, notInteger + "number 2.5"}},
      {"TsIpcApi.Div", list({0.000001, 1}), {std::nullopt, notInteger + "number 0.000001"}},
      {"TsIpcApi.Div", list({1e-7, 1}), {std::nullopt, notInteger + "number 1e-7"}},
      {"TsIpcApi.Div",
       list({1, 1.5}),
       {std::nullopt, panicked + "Div: parameter b must be an integer, got number 1.5"}},
      {"TsIpcApi.Div", list({"7", 1}), {std::nullopt, notInteger + "string"}},
      {"TsIpcApi.Div", list({true, 1}), {std::nullopt, notInteger + "boolean"}},
      {"TsIpcApi.Div", list({Value(Value::List{Value(1)}), 1}), {std::nullopt, notInteger + "array"}},
      {"TsIpcApi.Div", list({Value(Value::Object{}), 1}), {std::nullopt, notInteger + "object"}},
      {"TsIpcApi.Div", list({1}), {std::nullopt, "args count mismatch: expected 2, got 1"}},
      {"TsIpcApi.Div", std::nullopt, {std::nullopt, "args count mismatch: expected 2, got 0"}},
      {"TsIpcApi.XorData", list({Bytes(10, 0xAA), Bytes(10, 0xF0)}), {list({"WlpaWlpaWlpaWg=="}), ""}},
      {"TsIpcApi.XorData", list({Bytes{1, 2, 3}, Bytes{1, 2}}), {list({nullptr}), "input data length mismatch"}},
      {"TsIpcApi.XorData", list({Bytes{}, Bytes{1}}), {list({nullptr}), "empty input data"}},
      {"TsIpcApi.XorData", list({"qg==", "8A=="}), {std::nullopt, notBytes + "string"}},
      {"TsIpcApi.XorData", list({blob("qg=@"), blob("8A==")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("qg="), blob("8A==")}), {std::nullopt, notBytes + "object"}},
      // Strict Base64 in blob objects: CR and LF (which a Blob parameter
      // would skip), text after the padding, spaces, the URL-safe alphabet.
      {"TsIpcApi.XorData", list({blob("qg==\r\n\r\n"), blob("8A==")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("\nqg="), blob("8A==")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("qg==qg=="), blob("8A==8A==")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("qg= "), blob("8A==")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("-_8="), blob("8A8=")}), {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.XorData", list({blob("qvA="), blob("8A8=")}), {list({"Wv8="}), ""}},
      {"TsIpcApi.XorData", list({blob("qR=="), blob("8A==")}), {list({"WQ=="}), ""}},  // leftover bits
      {"TsIpcApi.XorData", list({blob(""), blob("8A==")}), {list({nullptr}), "empty input data"}},
      {"TsIpcApi.XorData", list({Value(longA), blob(longB)}), {list({Value(longXor)}), ""}},
      {"TsIpcApi.XorData", list({Value(longA), blob(spoiled(70001, "@"))}), {std::nullopt, notBytes2}},
      {"TsIpcApi.XorData", list({Value(longA), blob(spoiled(65532, "qg=="))}), {std::nullopt, notBytes2}},
      {"TsIpcApi.XorData", list({Value(longA), blob(spoiled(80000, "\r\n\r\n"))}), {std::nullopt, notBytes2}},
      {"TsIpcApi.XorData", list({Value(longA), blob(spoiled(133000, "-"))}), {std::nullopt, notBytes2}},
      {"TsIpcApi.XorData",
       list({Value(longA), blob(Base64Encode(Bytes(100003, 0xF0)))}),
       {list({nullptr}), "input data length mismatch"}},
      {"TsIpcApi.XorData",
       list({blob("qg=="), Value(1)}),
       {std::nullopt, panicked + "XorData: parameter data2 must be a byte string (blob object), got number 1"}},
      {"TsIpcApi.XorData",
       list({Value(Value::Object{{"d", Value("qg==")}, {"t", Value("blob")}, {"x", Value(1)}}), blob("8A==")}),
       {std::nullopt, notBytes + "object"}},
      {"TsIpcApi.Div",
       list({nullptr, 1}),
       {std::nullopt, panicked + "TsIpcApi.Div: parameter 1 is null, it wants any value but null"}},
      {"TsIpcApi.XorData",
       list({blob("qg=="), nullptr}),
       {std::nullopt, panicked + "TsIpcApi.XorData: parameter 2 is null, it wants any value but null"}},
      {"TsIpcApi.Nope", list({}), {std::nullopt, "find method: method not found: Nope"}},
      {"Other.Div", list({}), {std::nullopt, "find method: endpoint not found: Other"}},
      {"TsIpcApi.Div.x", list({}), {std::nullopt, "find method: invalid method: TsIpcApi.Div.x"}},
  };
  const auto ask = [](ParentIPC& parent, const Case& c) {
    auto results = parent.Call(c.method, c.args);
    if (!results) {
      const std::string text = results.error().message();
      constexpr std::string_view kRemote = "remote error: ";
      return Answer{std::nullopt, text.starts_with(kRemote) ? text.substr(kRemote.size()) : "local: " + text};
    }
    return Answer{std::move(*results), ""};
  };
  for (const Case& c : cases) {
    const Answer fromNode = ask(**nodeParent, c);
    const Answer fromCpp = ask(**cppParent, c);
    // A failed call carries no result values, whatever the child sent along.
    Answer want = c.want;
    if (!want.error.empty()) want.result.reset();
    EXPECT_EQ(fromNode, want) << c.method << " (Node child)";
    EXPECT_EQ(fromCpp, fromNode) << c.method << " (C++ child)";
  }
  // Value equality takes -0 for 0; the children write 0.
  for (ParentIPC* parent : {nodeParent->get(), cppParent->get()}) {
    auto quotient = parent->Call("TsIpcApi.Div", -1, 5);
    ASSERT_TRUE(quotient && *quotient && !(*quotient)->empty());
    const double* d = (**quotient)[0].ifDouble();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(std::signbit(*d));
  }
  // Every failure has the same kind from both children.
  const struct {
    Case call;
    Error::Kind want;
  } kinds[] = {
      {{"TsIpcApi.Nope", list({}), {}}, Error::Kind::MethodNotFound},
      {{"Other.Div", list({}), {}}, Error::Kind::MethodNotFound},
      {{"TsIpcApi.Div.x", list({}), {}}, Error::Kind::MethodNotFound},
      {{"TsIpcApi.Div", list({1}), {}}, Error::Kind::BadArguments},
      {{"TsIpcApi.Div", list({nullptr, 1}), {}}, Error::Kind::BadArguments},
      {{"TsIpcApi.Div", list({7, 0}), {}}, Error::Kind::MethodFailed},
      {{"TsIpcApi.Div", list({"7", 1}), {}}, Error::Kind::MethodFailed},  // the method's own check
      {{"TsIpcApi.XorData", list({Bytes{}, Bytes{1}}), {}}, Error::Kind::MethodFailed},
  };
  for (const auto& k : kinds) {
    for (ParentIPC* parent : {nodeParent->get(), cppParent->get()}) {
      auto results = parent->Call(k.call.method, k.call.args);
      ASSERT_FALSE(results) << k.call.method;
      EXPECT_EQ(results.error().kind(), Error::Kind::Remote) << k.call.method;
      EXPECT_EQ(results.error().remoteKind(), k.want)
          << k.call.method << (parent == nodeParent->get() ? " (Node child): " : " (C++ child): ")
          << results.error().message();
    }
  }

  // Each child's own call to ParentIpcApi.Div may still be answering.
  for (ParentIPC* parent : {nodeParent->get(), cppParent->get()}) {
    EXPECT_EQ(stopWhenIdle(*parent).message(), "");
  }
}
#endif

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
      EXPECT_EQ(SplitLines(run.err).size(), 2u) << run.err;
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
    EXPECT_EQ(SplitLines(r.err).size(), 2u) << "run " << run << "\n" << r.err;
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
