// The command-line tool, run as a whole: against the example's C++ child and
// the Node child (which answer alike), the test child (which calls back and
// ends on request), a peer that follows only the protocol, and programs
// that never become children at all. Each case checks standard output,
// the tool's own lines on standard error and the exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "program_run.hpp"
#include "support/descriptors.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/base64.hpp"

namespace velmor::ipc {
namespace {

#ifndef VELMOR_CLI_PROGRAM
// Stands in for the whole suite when VELMOR_CLI_PROGRAM is not defined. The rest of the code is
// then compiled out, so a run shows one skipped test with its reason instead of no tests at all.
TEST(CliTest, NeedsTheTool) { GTEST_SKIP() << "built without the tool (VELMOR_BUILD_TOOLS=OFF)"; }
#else

namespace fs = std::filesystem;

using ToolRun = ProgramRun;

// Runs a program to its end and hands back its exit code, standard output and standard error.
// runTool goes through here for the tool itself; the demo case calls it directly, because there
// the tool is only the child of another program.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = program;
  // The first argument is by convention the program's own name, so the caller's arguments start at
  // index 1.
  options.args = {options.program};
  options.args.insert(options.args.end(), args.begin(), args.end());
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a C++ child now and then does not react to the
  // tool's one SIGINT (the signal is taken, but its handler never runs; a
  // second SIGINT works at once), and the tool's Stop then waits for good.
  // Seen only in this build, about once in 40 runs; until it is understood,
  // a tool still running after 30 s gets its children SIGINTed once more,
  // and the test says so on its output.
  std::atomic<bool> toolDone{false};
  // Declared outside the callback so that it can be joined once RunProgram has returned. The
  // thread holds references to toolDone and to this frame, so it must end before the function
  // does.
  std::thread watchdog;
  // The pid is known only once the program has been started, so the watchdog is launched from the
  // callback and not before the run.
  ToolRun run = RunProgram(options, [&](pid_t pid) {
    watchdog = std::thread([&, pid] {
      // True means that the tool finished within the 30 seconds, so nothing is left to signal.
      if (WaitUntil([&] { return toolDone.load(); }, std::chrono::seconds(30))) return;
      // On Linux this entry lists the pids of the children of the tool's main thread, separated by
      // spaces. If it cannot be opened, the loop below reads nothing and sends nothing.
      std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
      for (pid_t child; children >> child;) ::kill(child, SIGINT);
      std::fprintf(stderr, "[note] the tool's child missed a SIGINT under ThreadSanitizer; sent another\n");
    });
  });
  // Has to come before the join: otherwise the watchdog would wait out its 30 seconds on a tool
  // that has already ended, and then go looking for children of its old pid.
  toolDone = true;
  // The thread exists only if the callback ran, and joining an empty std::thread throws. Leaving a
  // running one unjoined would terminate the process when it is destroyed.
  if (watchdog.joinable()) watchdog.join();
  return run;
#else
  return RunProgram(options);
#endif
}

// The usual entry for the cases below. The arguments are the tool's command line without the
// program name, so the child's command goes in after a "--" element.
ToolRun runTool(const std::vector<std::string>& args) { return runProgram(VELMOR_CLI_PROGRAM, args); }

// The tool's own lines: the children write to standard error too.
std::vector<std::string> toolLines(const std::string& err) {
  // Keeps the lines in the order written. Where the child is the tool itself, as in the replay
  // cases, its lines carry the same prefix and are picked up as well.
  std::vector<std::string> out;
  for (std::string& line : SplitLines(err)) {
    if (line.starts_with("velmor-ipc: ")) out.push_back(std::move(line));
  }
  return out;
}

// Takes the head by value, so the caller's list stays as it was and calls can be nested:
// with(with({"call"}, {"M"}), {"--", "x"}) gives call M -- x.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Points at the compiled JavaScript, which exists only after the TypeScript build. Cases that use
// it check for it first, so that a forgotten build is reported as such and not as a failing call.
std::string nodeChildScript() { return std::string(VELMOR_SOURCE_DIR) + "/ts/dist/index.js"; }
std::string plainPeerScript() { return std::string(VELMOR_SOURCE_DIR) + "/tests/programs/plain_peer.js"; }

// A scratch directory for the files a case hands the tool.
class ScratchDir {
 public:
  // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable array
  // and not a pointer to a literal. The resulting name is unique, so cases running side by side do
  // not share files.
  ScratchDir() {
    char pattern[] = "/tmp/velmor-cli-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  // Removes the directory with everything in it, including files that the tool or a child put
  // there.
  ~ScratchDir() { fs::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed by the end of that statement and a tool
  // started afterwards sees the full contents. Writing a name again replaces the file, which the
  // loops over cases rely on. Binary mode keeps the bytes as given.
  std::string write(const std::string& name, const std::string& contents) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // Only composes the name and creates nothing. That makes it fit for output files, for files
  // meant to be missing and for checks that a file was not written.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// non-empty contents also proves that the file was written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Views the characters as bytes without copying them, so zero bytes and bytes above 0x7F are
// encoded like the others.
std::string base64Of(const std::string& bytes) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// --- the demo's two children, which answer alike ------------------------------

struct DemoChild {
  // Becomes the last part of the test's name, so it must be unique among the children and made of
  // letters, digits or underscores, as GoogleTest requires.
  std::string name;
  // The program and its leading arguments, placed after "--" on the tool's command line.
  std::vector<std::string> command;
  // GoogleTest finds this by argument-dependent lookup and prints the name; without it the
  // parameter would appear in its messages as raw bytes.
  friend void PrintTo(const DemoChild& child, std::ostream* os) { *os << child.name; }
};

// The Node child is listed whatever the build, the C++ one only if the example was built. The list
// is therefore never empty, and the suite is instantiated in each build that has the tool.
std::vector<DemoChild> demoChildren() {
  std::vector<DemoChild> children;
#ifdef VELMOR_CPP_CHILD
  children.push_back({"Cpp", {VELMOR_CPP_CHILD}});
#endif
  children.push_back({"Node", {"node", nodeChildScript()}});
  return children;
}

// Runs each TEST_P below once per demo child with the same expected texts, so a difference between
// the two implementations shows up as a failure of one instance.
class CliChildTest : public ::testing::TestWithParam<DemoChild> {
 protected:
  // A fatal failure here keeps the test body from running. The check is made for the C++ instance
  // too, so both need the Node build in place.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(nodeChildScript()))
        << "build the Node child first (make test does: cd ts && npm ci && npm run build)";
  }
  // velmor-ipc <args> -- <the child>
  ToolRun run(const std::vector<std::string>& args) { return runTool(with(with(args, {"--"}), GetParam().command)); }
};

// A success means three things together: exit status 0, the value and a newline on standard
// output, and no line of the tool's own on standard error. The third case also puts an option with
// a value between the subcommand and the method.
TEST_P(CliChildTest, CallPrintsEachResultValueAsJson) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The negative case pins down the rounding: -9 / 2 is -4.5 and must come back as -4, cut toward
  // zero, where rounding down would give -5.
  for (const Case& c :
       {Case{{"call", "TsIpcApi.Div", "10", "2"}, "5\n"}, Case{{"call", "TsIpcApi.Div", "-9", "2"}, "-4\n"},
        Case{{"call", "--timeout", "30s", "TsIpcApi.Div", "7", "7"}, "1\n"}}) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(toolLines(r.err), std::vector<std::string>{}) << r.err;
  }
}

// Follows bytes both ways: an argument @NAME is replaced by the contents of the file given as
// --blob NAME=FILE, and a byte result is either printed as base64 or written to the --out file.
TEST_P(CliChildTest, BlobsGoInWhereTheirNamesStandAndBytesComeBackAsBase64OrIntoAFile) {
  ScratchDir dir;
  const std::string a = dir.write("a", std::string(10, '\xAA'));
  const std::string b = dir.write("b", std::string(10, '\xF0'));
  // The expected XOR of the two files, byte by byte: 0xAA is 10101010 and 0xF0 is 11110000, which
  // gives 01011010, or 0x5A.
  const std::string xor5a(10, '\x5A');

  ToolRun printed = run({"call", "--blob", "a=" + a, "--blob", "b=" + b, "TsIpcApi.XorData", "@a", "@b"});
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  // A printed result is JSON, so the base64 text stands in quotes.
  EXPECT_EQ(printed.out, "\"" + base64Of(xor5a) + "\"\n");

  // One file in both places: each byte XORs with itself.
  ToolRun twice = run({"call", "--blob=a=" + a, "TsIpcApi.XorData", "@a", "@a"});
  EXPECT_EQ(twice.exitCode, 0) << twice.err;
  // 0xAA XOR 0xAA is 0, ten times over. The count constructor is needed here, since a literal of
  // zero bytes would end at the first one. The call also uses the --blob=VALUE spelling, in which
  // only the first '=' ends the option's name.
  EXPECT_EQ(twice.out, "\"" + base64Of(std::string(10, '\0')) + "\"\n");

  // The arguments are swapped against the order of the --blob options, which the tool must allow
  // since names do the matching. XOR gives the same bytes either way, so xor5a still holds.
  ToolRun written =
      run({"call", "--blob", "a=" + a, "--blob", "b=" + b, "--out", dir.path("x"), "TsIpcApi.XorData", "@b", "@a"});
  EXPECT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "");
  // The file holds the raw ten bytes, not their base64 form, and nothing was printed.
  EXPECT_EQ(readFile(dir.path("x")), xor5a);

  // The child's failure reaches the user as it is, and --out writes nothing.
  const std::string shorter = dir.write("short", std::string(3, '\x01'));
  // Ten bytes against three makes the child refuse the call. The missing file checked below shows
  // that --out does not leave an empty file behind after a failure.
  ToolRun mismatch = run(
      {"call", "--blob", "a=" + a, "--blob", "s=" + shorter, "--out", dir.path("y"), "TsIpcApi.XorData", "@a", "@s"});
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(toolLines(mismatch.err),
            std::vector<std::string>{
                "velmor-ipc: call to TsIpcApi.XorData failed: remote error: input data length mismatch"});
  EXPECT_FALSE(fs::exists(dir.path("y")));
}

// Exit status 1 stands for a call that failed while the tool and the child worked; 2 is kept for
// wrong command lines and for children that do not start or end properly.
TEST_P(CliChildTest, AFailedCallExitsOneWithItsErrorOnStandardError) {
  ToolRun r = run({"call", "TsIpcApi.Div", "10", "0"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(toolLines(r.err),
            std::vector<std::string>{"velmor-ipc: call to TsIpcApi.Div failed: remote error: zero division"});

  // Not a byte string: --out refuses the value instead of writing text.
  ScratchDir dir;
  // The call itself succeeds with 5, but a number cannot be written as bytes. The message counts
  // results from 1, and the status is 1 as for a failed call.
  ToolRun notBytes = run({"call", "--out", dir.path("q"), "TsIpcApi.Div", "10", "2"});
  EXPECT_EQ(notBytes.exitCode, 1) << notBytes.err;
  EXPECT_EQ(
      toolLines(notBytes.err),
      std::vector<std::string>{"velmor-ipc: call to TsIpcApi.Div: result 1 is number, --out wants a byte string"});
  EXPECT_FALSE(fs::exists(dir.path("q")));
}

// The whole output is compared, so the order of the methods, the spelling of the parameter lists
// and the absence of further methods are all part of what is checked.
TEST_P(CliChildTest, DescribeListsThePublishedMethods) {
  ToolRun r = run({"describe"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Both children take Value parameters (the C++ one to answer exactly as
  // the Node one does), so both say "any".
  EXPECT_EQ(r.out, "TsIpcApi.Div(any, any)\nTsIpcApi.XorData(any, any)\n");
  EXPECT_EQ(toolLines(r.err), std::vector<std::string>{}) << r.err;
}

// With --repeat the tool prints a summary and not 300 results. The figures differ from run to run,
// so the case checks their form and order but not their size.
TEST_P(CliChildTest, RepeatPrintsLatencyPercentilesInPlaceOfResults) {
  ToolRun r = run({"call", "--repeat", "300", "--inflight", "8", "TsIpcApi.Div", "10", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> got = SplitLines(r.out);
  // One heading, four latency lines and the rate make six. This is an assertion because the checks
  // below index into the list.
  ASSERT_EQ(got.size(), 6u) << r.out;
  EXPECT_EQ(got[0], "calls: 300, in flight: 8");
  // Captures the label and the number apart; the latency must have exactly one decimal and the
  // unit "us".
  const std::regex figure(R"(^(p50|p90|p99|max): (\d+\.\d) us$)");
  double previous = 0;
  const char* names[] = {"p50", "p90", "p99", "max"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[1 + i], m, figure)) << got[1 + i];
    EXPECT_EQ(m[1], names[i]);
    const double us = std::stod(m[2]);
    // Equal neighbours are allowed: with calls this quick, p50 and p90 may well round to the same
    // tenth of a microsecond.
    EXPECT_GE(us, previous) << "percentiles come in rising order: " << r.out;
    previous = us;
  }
  // The leading digit must be 1 to 9, so a rate of 0 fails, as does one with decimals.
  EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(^calls/s: [1-9]\d*$)"))) << got[5];

  // Every call fails: the first collected is reported, and no figures.
  ToolRun failing = run({"call", "--repeat", "5", "--inflight", "2", "TsIpcApi.Div", "1", "0"});
  // Five calls fail alike, yet one line is expected. It names the call by its number and the
  // total, "call 1 of 5", ahead of the text a single failed call would give.
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(
      toolLines(failing.err),
      std::vector<std::string>{"velmor-ipc: call 1 of 5: call to TsIpcApi.Div failed: remote error: zero division"});
}

// The generator puts the child's name in place of an index, so a failure reads as .../Cpp or
// .../Node.
INSTANTIATE_TEST_SUITE_P(Children, CliChildTest, ::testing::ValuesIn(demoChildren()),
                         [](const auto& info) { return info.param.name; });

// --- the child's life ---------------------------------------------------------

TEST(CliTest, AChildThatCannotStartOrEndsUncleanlyExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    // The tool's lines in full and in the order written; a further line would fail the case.
    std::vector<std::string> complaints;
  };
  // The first case expects two lines because two things go wrong: the pending call is cancelled,
  // then the child's status 3 is found when it is waited for. In the second, $$ is the shell's own
  // pid, so it kills itself. The program "true" ends with status 0, and that still counts as a
  // failure since it never connected.
  const std::vector<Case> cases = {
      // The child ends at once, in the middle of the call, with status 3.
      {{"call", "Child.Exit", "3", "--", VELMOR_TEST_CHILD, "serve"},
       {"velmor-ipc: call to Child.Exit failed: call cancelled due to ipc termination",
        "velmor-ipc: cmd wait: exit status 3"}},
      // Killed before it could connect.
      {{"call", "TsIpcApi.Div", "1", "2", "--", "sh", "-c", "kill -KILL $$"},
       {"velmor-ipc: cmd exited before accepting connection: signal: killed"}},
      {{"describe", "--", "true"}, {"velmor-ipc: cmd exited before accepting connection: exit status 0"}},
      {{"call", "TsIpcApi.Div", "1", "2", "--", "velmor-no-such-program"},
       {"velmor-ipc: cmd start: exec: \"velmor-no-such-program\": executable file not found in $PATH"}},
  };
  for (const Case& c : cases) {
    ToolRun r = runTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(toolLines(r.err), c.complaints) << r.err;
  }
}

// The child stays alive but never connects, so only the tool's own time limit can end the wait.
// One line is expected: the child being stopped afterwards is not reported as a second complaint.
TEST(CliTest, AChildThatNeverConnectsIsKilledAfterTheAcceptTimeout) {
  ToolRun r = runTool({"call", "TsIpcApi.Div", "1", "2", "--", VELMOR_TEST_CHILD, "never"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(toolLines(r.err), std::vector<std::string>{"velmor-ipc: accept timeout"});
}

// The status tells the two outcomes apart. A timed out call gives 1; a child that then ended
// uncleanly would add a "cmd wait" line and turn the status into 2, as in the case of the child
// that exits with 3.
TEST(CliTest, TimeoutEndsTheCallAndTheChildIsStillStoppedCleanly) {
  ToolRun r = runTool({"call", "--timeout", "100ms", "Child.Sleep", "60000", "--", VELMOR_TEST_CHILD, "serve"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(toolLines(r.err),
            std::vector<std::string>{"velmor-ipc: call to Child.Sleep failed: context deadline exceeded"});
}

TEST(CliTest, TheChildsStandardOutputGoesToStandardError) {
#ifndef VELMOR_CPP_CHILD
  GTEST_SKIP() << "built without the example";
#else
  // The shell writes before the child exists, so the line is surely there.
  ToolRun r = runTool({"call", "TsIpcApi.Div", "10", "2", "--", "sh", "-c", "echo from-the-child; exec \"$0\" \"$@\"",
                       VELMOR_CPP_CHILD});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The comparison is exact, so a child's line leaking into standard output would fail here. The
  // check below searches the raw text because toolLines would drop a line without the tool's
  // prefix.
  EXPECT_EQ(r.out, "5\n");
  EXPECT_NE(r.err.find("from-the-child\n"), std::string::npos) << r.err;
#endif
}

// --- calls the child makes ----------------------------------------------------

TEST(CliTest, ServeAnswersTheChildsCallsFromTheFile) {
  // Child.DivViaParent calls ParentIpcApi.Div(12, 3) from inside the call,
  // and answers what the tool answered it.
  struct Case {
    std::string serve;  // empty: no --serve
    int exitCode;
    std::string out;
    std::vector<std::string> complaints;
  };
  // The error crosses the connection twice, first from the tool to the child and then back within
  // the child's own failure, and gains one "remote error: " on each crossing.
  const std::string failedPrefix = "velmor-ipc: call to Child.DivViaParent failed: remote error: remote error: ";
  // A bare list such as [4] is short for an answer without parameters, hence "expected 0, got 2"
  // for the call with 12 and 3. A number in "params" checks only the count, while a list also
  // checks kinds, so 12 is refused where "text" is wanted. Of the results "four" and 4 only the
  // first comes back through the child. The last two cases differ in what is unknown: the method,
  // or the whole endpoint when no file is given.
  const std::vector<Case> cases = {
      {R"({"ParentIpcApi.Div": {"params": ["integer", "integer"], "result": [4]}})", 0, "4\n", {}},
      {R"({"ParentIpcApi.Div": {"params": 2, "result": ["four", 4]}, "Other.Thing": []})", 0, "\"four\"\n", {}},
      {R"({"ParentIpcApi.Div": {"params": 2, "error": "canned failure"}})", 1, "", {failedPrefix + "canned failure"}},
      {R"({"ParentIpcApi.Div": [4]})", 1, "", {failedPrefix + "args count mismatch: expected 0, got 2"}},
      {R"({"ParentIpcApi.Div": {"params": ["text", "any"], "result": [4]}})",
       1,
       "",
       {failedPrefix + "handle call panicked: ParentIpcApi.Div: parameter 1 is number, it wants text"}},
      {R"({"ParentIpcApi.Other": [1]})", 1, "", {failedPrefix + "find method: method not found: Div"}},
      {"", 1, "", {failedPrefix + "find method: endpoint not found: ParentIpcApi"}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call"};
    // An empty text leaves the option out altogether; an empty file would be a different case. The
    // same file is rewritten for each round.
    if (!c.serve.empty()) args = {"call", "--serve", dir.write("serve.json", c.serve)};
    ToolRun r = runTool(with(args, {"Child.DivViaParent", "12", "3", "--", VELMOR_TEST_CHILD, "serve"}));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.serve << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.serve;
    EXPECT_EQ(toolLines(r.err), c.complaints) << c.serve;
  }
}

// --- describe, and peers that know only the protocol ---------------------------

TEST(CliTest, DescribeNamesEachParameterKindTheRegistryKnows) {
  ToolRun r = runTool({"describe", "--", VELMOR_TEST_CHILD, "serve"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"Child.Div(integer, integer)", "Child.Echo(any)", "Child.BlockViaParent()"}) {
    const std::vector<std::string> got = SplitLines(r.out);
    EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << " in:\n" << r.out;
  }
}

// Describing is something a peer may lack, calling is not: describe fails with status 1, while a
// call to the same program goes through.
TEST(CliTest, APeerThatFollowsOnlyTheProtocolIsCalledButDoesNotDescribeItself) {
  ToolRun described = runTool({"describe", "--", "node", plainPeerScript()});
  EXPECT_EQ(described.exitCode, 1) << described.err;
  EXPECT_EQ(described.out, "");
  EXPECT_EQ(toolLines(described.err), std::vector<std::string>{"velmor-ipc: the child does not describe itself"});

  // Arguments are JSON texts; results come back in the wire's own form.
  ToolRun echoed = runTool({"call", "Plain.Echo", R"("a<b")", R"([1, {"z": 1, "a": null}])", "true", "null", "--",
                            "node", plainPeerScript()});
  EXPECT_EQ(echoed.exitCode, 0) << echoed.err;
  EXPECT_EQ(echoed.out, "\"a\\u003cb\"\n[1,{\"a\":null,\"z\":1}]\ntrue\nnull\n");
}

// --- the command line ---------------------------------------------------------

TEST(CliTest, WrongCommandLinesAndFilesExitTwoBeforeAnyChildRuns) {
  ScratchDir dir;
  // The child would leave a mark if it ever ran.
  const std::vector<std::string> child = {"--", "sh", "-c", "touch '" + dir.path("ran") + "'"};
  const std::string blob = dir.write("blob", "x");
  struct Case {
    std::vector<std::string> args;
    // Without the "velmor-ipc: " prefix, which is added in the comparison.
    std::string complaint;
  };
  // Arguments are counted from 1 and offsets within them from 0. In "1 2" the second digit is at
  // offset 2; "[1," breaks off at offset 3, its length. Most cases append the child's command so
  // that only the one mistake is left; those without it test the missing parts themselves or an
  // option with nothing after it.
  const std::vector<Case> cases = {
      {{}, "missing subcommand: call, describe, show or replay"},
      {{"frob"}, "unknown subcommand \"frob\": call, describe, show or replay"},
      {{"call", "TsIpcApi.Div", "1"}, "missing \"--\" before the child's command"},
      {with({"call"}, child), "call: missing METHOD (Endpoint.Method)"},
      {{"call", "TsIpcApi.Div", "--"}, "missing the child's command after \"--\""},
      {with({"call", "--frob", "M"}, child), "unknown option --frob for call"},
      {with({"describe", "--blob", "a=b"}, child), "unknown option --blob for describe"},
      {with({"call", "--timeout"}, {}), "--timeout needs a value"},
      {with({"call", "--timeout", "soon", "M"}, child),
       "--timeout: \"soon\" is not a positive duration such as 500ms, 2s or 1.5m"},
      {with({"call", "--timeout=0s", "M"}, child),
       "--timeout: \"0s\" is not a positive duration such as 500ms, 2s or 1.5m"},
      {with({"call", "--timeout=-1s", "M"}, child),
       "--timeout: \"-1s\" is not a positive duration such as 500ms, 2s or 1.5m"},
      {with({"call", "--timeout=1e3s", "M"}, child),
       "--timeout: \"1e3s\" is not a positive duration such as 500ms, 2s or 1.5m"},
      {with({"call", "--repeat", "0", "M"}, child), "--repeat wants a whole number of at least 1, not \"0\""},
      {with({"call", "--inflight", "4", "M"}, child), "--inflight goes with --repeat"},
      {with({"call", "--repeat", "3", "--out", "f", "M"}, child), "--out does not go with --repeat"},
      {with({"call", "--blob", "a", "M"}, child), "--blob wants NAME=FILE, not \"a\""},
      {with({"call", "--blob", "a b=" + blob, "M", "@a b"}, child),
       "--blob a b=" + blob + ": a NAME is letters, digits, '_' and '-' only"},
      {with({"call", "--blob", "a=" + blob, "--blob", "a=" + blob, "M", "@a"}, child), "--blob a is given twice"},
      {with({"call", "--blob", "a=" + blob, "M"}, child), "--blob a is not used: write @a where it goes"},
      {with({"call", "M", "1", "@a"}, child), "argument 2 (@a): no --blob a=FILE given"},
      {with({"call", "M", "1", "x"}, child),
       "argument 2 is not JSON: invalid character 'x' at offset 0, expected value"},
      {with({"call", "M", "[1,"}, child), "argument 1 is not JSON: unexpected end of line at offset 3, expected value"},
      {with({"call", "M", "1 2"}, child),
       "argument 1 is not JSON: invalid character '2' at offset 2, expected end of text after the value"},
      {with({"call", "--blob", "a=" + dir.path("none"), "M", "@a"}, child),
       "--blob a: cannot read " + dir.path("none") + ": No such file or directory"},
      {with({"call", "--serve", dir.path("none"), "M"}, child),
       "--serve cannot read " + dir.path("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ToolRun r = runTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.complaint;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> got = SplitLines(r.err);
    // Must stop the case here, since front() on an empty list is undefined.
    ASSERT_FALSE(got.empty()) << c.complaint;
    // Only the first line is compared, so whatever the tool prints after its complaint is left
    // open.
    EXPECT_EQ(got.front(), "velmor-ipc: " + c.complaint);
  }
  EXPECT_FALSE(fs::exists(dir.path("ran"))) << "a child ran";
}

// The table is read and checked as a whole before the child starts, so a bad entry is refused even
// though the method called, M, has nothing to do with it.
TEST(CliTest, AServeFileThatIsNotATableOfAnswersIsRefusedNamingWhy) {
  ScratchDir dir;
  struct Case {
    std::string json;
    std::string why;
  };
  // The cases go from the outside in: JSON syntax, the outer object, the names, the form of an
  // answer, the values of its keys, and last the rules for published names. In the first, the text
  // is 11 characters long and its closing brace is missing, so the error is at offset 11, the end.
  const std::vector<Case> cases = {
      {R"({"A.B": [1])", "unexpected end of line at offset 11, expected ',' or '}' after object member"},
      {R"([1])", "not an object of \"Endpoint.Method\" to its answer"},
      {R"({"Div": [1]})", "\"Div\" is not Endpoint.Method"},
      {R"({"A.B": 3})",
       "A.B: an answer is a list of result values or an object with \"result\", \"error\", \"params\""},
      {R"({"A.B": {"result": 1}})", "A.B: \"result\" is a list of values"},
      {R"({"A.B": {"error": 1}})", "A.B: \"error\" is a text"},
      {R"({"A.B": {"params": 1.5}})", "A.B: \"params\" is a whole number from 0 to 1024, or a list of kinds"},
      {R"({"A.B": {"params": ["bytes"]}})",
       "A.B: \"params\" lists kinds: integer, number, boolean, text, blob, list, object or any"},
      {R"({"A.B": {"results": []}})",
       "A.B: unknown key \"results\" (an answer holds \"result\", \"error\" and \"params\")"},
      {R"({"A.b": [1]})", "publish A.b: the method name does not begin with an uppercase letter"},
      {R"({"A.B.C": [1]})", "publish A.B.C: the method name holds a '.'"},
      {R"({".B": [1]})", "publish .B: the endpoint name is empty"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.write("serve.json", c.json);
    ToolRun r = runTool({"call", "--serve", file, "M", "--", "sh", "-c", "touch '" + dir.path("ran") + "'"});
    EXPECT_EQ(r.exitCode, 2) << c.json;
    // The complaint names the file and, past the syntax, the entry at fault. Exactly one line is
    // expected.
    EXPECT_EQ(toolLines(r.err), std::vector<std::string>{"velmor-ipc: --serve " + file + ": " + c.why}) << c.json;
  }
  EXPECT_FALSE(fs::exists(dir.path("ran"))) << "a child ran";
}

// Asked for, help is a result and not an error: it goes to standard output with status 0, and
// standard error stays empty. Each subcommand accepts the request without its other arguments,
// though call alone would complain that they are missing.
TEST(CliTest, HelpIsAManualAndVersionThePackagesVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"help"},
                                               {"call", "--help"},
                                               {"describe", "-h"},
                                               {"show", "--help"},
                                               {"replay", "-h"}}) {
    ToolRun r = runTool(args);
    EXPECT_EQ(r.exitCode, 0) << args.back();
    EXPECT_TRUE(r.out.starts_with("NAME\n    velmor-ipc - ")) << r.out.substr(0, 100);
    // The newlines on both sides make sure that the heading fills a line of its own and is not
    // merely a word in the text.
    for (const char* section : {"\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n", "\nEXIT STATUS\n", "\nEXAMPLES\n"}) {
      EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
    EXPECT_EQ(r.err, "");
  }
  ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The expected number comes from the build, so raising the project's version needs no change
  // here.
  EXPECT_EQ(version.out, std::string("velmor-ipc ") + VELMOR_PROJECT_VERSION + "\n");
}

// --- recordings: show and replay ---------------------------------------------

// The words of a line, split at runs of spaces.
std::vector<std::string> words(const std::string& line) {
  // Used for the table of totals, where the padding depends on the widest entry; comparing words
  // leaves the column widths free.
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

#ifdef VELMOR_CPP_CHILD
// Recording must not change what the call prints, and the file it leaves must be one that show can
// read.
TEST(CliTest, RecordWritesTheConnectionAndAFileThatCannotBeCreatedExitsTwo) {
  ScratchDir dir;
  const std::string recording = dir.path("call.jsonl");
  ToolRun called = runTool({"call", "--record", recording, "TsIpcApi.Div", "10", "2", "--", VELMOR_CPP_CHILD});
  ASSERT_EQ(called.exitCode, 0) << called.err;
  EXPECT_EQ(called.out, "5\n");
  ToolRun shown = runTool({"show", recording});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // The pattern leaves the duration open and allows any number of spaces before the method, but
  // fixes direction, arguments and outcome.
  EXPECT_TRUE(
      std::regex_search(shown.out, std::regex(R"(parent -> child +TsIpcApi\.Div\(10,2\)  [0-9.]+ ms, ok \[5\])")))
      << shown.out;

  // Its directory does not exist, and the tool is expected to refuse instead of creating it.
  const std::string nowhere = dir.path("no/such/dir/call.jsonl");
  ToolRun refused = runTool({"call", "--record", nowhere, "TsIpcApi.Div", "10", "2", "--", VELMOR_CPP_CHILD});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(toolLines(refused.err),
            std::vector<std::string>{"velmor-ipc: open recording " + nowhere + ": No such file or directory"});
}
#endif

// Feeds show a recording written by hand, so that times, sizes and nesting are known exactly and
// the output can be compared to the digit.
TEST(CliTest, ShowPrintsEachCallWithWhoCalledItsNestingDurationAndOutcomeThenTotals) {
  ScratchDir dir;
  // Recorded by the child: "in" lines are the parent's.
  const std::string longText = "\"" + std::string(70, 'a') + "\"";
  const std::string run0 =
      R"({"type":1,"id":0,"method":"Outer.Run","args":[)" + longText + R"(],"result":null,"error":""})";
  const std::string help0 = R"({"type":1,"id":0,"method":"Parent.Help","args":[1],"result":null,"error":""})";
  const std::string helped = R"({"type":2,"id":0,"method":"","args":null,"result":[2],"error":""})";
  const std::string failed = R"({"type":2,"id":0,"method":"","args":null,"result":null,"error":"boom"})";
  const std::string run1 = R"({"type":1,"id":1,"method":"Outer.Run","args":[2],"result":null,"error":""})";
  const std::string cancel1 =
      R"({"type":3,"id":1,"method":"","args":null,"result":null,"error":"context deadline exceeded"})";
  const std::string put2 = R"({"type":2,"id":2,"method":"","args":null,"result":[true],"error":""})";
  // Builds one line of a recording. The message is itself JSON stored as a string, so its quotes
  // and backslashes are escaped; the messages used here hold nothing else that needs it. Inside
  // the lambda, dir is the direction and hides the scratch directory.
  auto record = [](double t, const char* dir, const std::string& line) {
    char time[32];
    // Fixed notation with six decimals, the precision in which show prints the times back.
    std::snprintf(time, sizeof time, "%.6f", t);
    std::string escaped;
    for (char c : line) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return std::string(R"({"t":)") + time + R"(,"dir":")" + dir + R"(","line":")" + escaped + "\"}\n";
  };
  // Both sides number their calls from 0, so run0 and help0 share an id and are told apart by
  // direction. Outer.Run lasts from 0.001 to 0.010, or 9 ms, and Parent.Help runs inside it from
  // 0.002 to 0.004. The second Outer.Run is cancelled and never answered. Big.Put is stored only
  // as a prefix with its size, and its answer comes 1 ms later.
  const std::string file = dir.write(
      "r.jsonl",
      std::string(R"({"recording":"velmor-ipc","version":1,"side":"child","pid":1,"started":"2027-01-02T10:00:00Z"})") +
          "\n" + record(0.001, "in", run0) + record(0.002, "out", help0) + record(0.004, "in", helped) +
          record(0.010, "out", failed) + record(0.020, "in", run1) + record(0.021, "in", cancel1) +
          R"({"t":0.030,"dir":"in","bytes":100000,"prefix":"{\"type\":1,\"id\":2,\"method\":\"Big.Put\",\"args\":[\"xx","truncated":true})" +
          "\n" + record(0.031, "out", put2) + record(0.040, "in", "not a message"));

  ToolRun r = runTool({"show", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> got = SplitLines(r.out);
  // Rows up to index 12 are read below, so fewer than 13 lines must end the test here.
  ASSERT_GE(got.size(), 13u) << r.out;
  // The nine lines hold four calls: two of Outer.Run, one each of Parent.Help and Big.Put. The
  // others are three answers, a cancel and the text that is no message. The direction is turned
  // round for a child's recording: "in" is shown as parent -> child.
  EXPECT_EQ(got[0], "recorded by the child, started 2027-01-02T10:00:00Z: 9 lines, 4 calls");
  EXPECT_EQ(got[3], "  0.001000  parent -> child  Outer.Run(\"" + std::string(59, 'a') + "...)  9.000 ms, error: boom");
  // Two more spaces before the method mark a call made while another was open.
  EXPECT_EQ(got[4], "  0.002000  child -> parent    Parent.Help(1)  2.000 ms, ok [2]");
  // A call without an answer has no duration, so a dash stands in its place, followed by the
  // reason it was given up.
  EXPECT_EQ(got[5], "  0.020000  parent -> child  Outer.Run(2)  -, given up (context deadline exceeded), no answer");
  EXPECT_EQ(got[6], "  0.030000  parent -> child  Big.Put(...)  1.000 ms, ok [true]");
  EXPECT_EQ(got[7], "(lines that are no call, answer or cancel: 1)");
  // Totals in byte order of method: calls, p50, p99, bytes on the wire.
  EXPECT_EQ(words(got[10]),
            (std::vector<std::string>{"Big.Put", "1", "1.000ms", "1.000ms", std::to_string(100001 + put2.size() + 1)}));
  // Two calls were made but only one was answered, so p50 and p99 are both its 9 ms. The bytes are
  // those of two requests and one answer, plus a newline for each; the cancel message is not
  // counted. For Big.Put above, the recorded size of 100000 is used and not the length of the
  // prefix.
  EXPECT_EQ(words(got[11]), (std::vector<std::string>{"Outer.Run", "2", "9.000ms", "9.000ms",
                                                      std::to_string(run0.size() + failed.size() + run1.size() + 3)}));
  // One request and one answer, each with its newline, hence the 2.
  EXPECT_EQ(words(got[12]), (std::vector<std::string>{"Parent.Help", "1", "2.000ms", "2.000ms",
                                                      std::to_string(help0.size() + helped.size() + 2)}));

  // The peer can answer, and the answer be read and recorded, before the
  // writer records the call line it has just written: still one call.
  const std::string early =
      dir.write("early.jsonl",
                std::string(R"({"recording":"velmor-ipc","version":1,"side":"parent"})") + "\n" +
                    record(0.0010, "in", R"({"type":2,"id":0,"method":"","args":null,"result":[1],"error":""})") +
                    record(0.0011, "out", R"({"type":1,"id":0,"method":"M.X","args":null,"result":null,"error":""})"));
  // The answer is stamped 0.0010 and its call 0.0011. Show must still pair them by id, and it
  // prints a duration of 0.000 ms where the plain difference would be -0.1 ms.
  ToolRun earlyShown = runTool({"show", early});
  ASSERT_EQ(earlyShown.exitCode, 0) << earlyShown.err;
  const std::vector<std::string> earlyLines = SplitLines(earlyShown.out);
  ASSERT_GE(earlyLines.size(), 4u) << earlyShown.out;
  // This header has no "started" field, so the heading goes without that part.
  EXPECT_EQ(earlyLines[0], "recorded by the parent: 2 lines, 1 calls");
  EXPECT_EQ(earlyLines[3], "  0.001100  parent -> child  M.X()  0.000 ms, ok [1]");

  // What is not a recording is refused, naming the file and line.
  struct Bad {
    std::string contents;
    // Follows the path directly, so it begins with either a colon or a space and the line number.
    std::string complaint;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"", ": empty, not a velmor-ipc recording"},
           {"{\"a\":1}\n", " line 1: not a velmor-ipc recording"},
           {R"({"recording":"velmor-ipc","version":2,"side":"parent"})",
            " line 1: a recording of format version 2, this tool reads version 1"},
           {std::string(R"({"recording":"velmor-ipc","version":1,"side":"parent"})") + "\n{\"t\":1}\n{}\n",
            " line 2: no \"t\" and \"dir\" (in or out)"},
           {std::string(R"({"recording":"velmor-ipc","version":1,"side":"parent"})") +
                "\n"
                R"({"t":1,"dir":"in","bytes":1e300,"prefix":"{","truncated":true})"
                "\n",
            " line 2: a truncated line wants \"bytes\" (a whole number) and \"prefix\""},
       }) {
    const std::string path = dir.write("bad.jsonl", bad.contents);
    ToolRun refused = runTool({"show", path});
    // A recording that cannot be read is a wrong input, so the status is 2, as for a wrong command
    // line.
    EXPECT_EQ(refused.exitCode, 2) << bad.complaint;
    EXPECT_EQ(toolLines(refused.err), std::vector<std::string>{"velmor-ipc: " + path + bad.complaint});
  }
}

// The tool as the parent of a replay: arguments of any count and kind,
// null among them, are matched as recorded, in order.
TEST(CliTest, ReplayMatchesArgumentsOfAnyCountAndKindInTheirRecordedOrder) {
  ScratchDir dir;
  const std::string header = R"({"recording":"velmor-ipc","version":1,"side":"parent"})";
  // Builds a line the parent sent, with the message escaped into a JSON string as in the case
  // above.
  auto out = [](double t, const std::string& line) {
    std::string escaped;
    for (char c : line) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return R"({"t":)" + std::to_string(t) + R"(,"dir":"out","line":")" + escaped + "\"}\n";
  };
  auto in = [&](double t, const std::string& line) {
    std::string record = out(t, line);
    // Swaps the direction in a finished line. The 11 is the length of "dir":"out" with its quotes.
    // The first match is the line's own field, because quotes inside the message are escaped and
    // cannot match.
    return record.replace(record.find(R"("dir":"out")"), 11, R"("dir":"in")");
  };
  // Three calls of one method: null is answered "first", the arguments 1, 2, 3 are answered
  // "three", and null a second time fails with "second". The order matters for the repeated
  // arguments.
  const std::string recording = dir.write(
      "r.jsonl", header + "\n" +
                     out(0.1, R"({"type":1,"id":0,"method":"Tool.Echo","args":[null],"result":null,"error":""})") +
                     in(0.2, R"({"type":2,"id":0,"method":"","args":null,"result":["first"],"error":""})") +
                     out(0.3, R"({"type":1,"id":1,"method":"Tool.Echo","args":[1,2,3],"result":null,"error":""})") +
                     in(0.4, R"({"type":2,"id":1,"method":"","args":null,"result":["three"],"error":""})") +
                     out(0.5, R"({"type":1,"id":2,"method":"Tool.Echo","args":[null],"result":null,"error":""})") +
                     in(0.6, R"({"type":2,"id":2,"method":"","args":null,"result":null,"error":"second"})"));
  struct Case {
    std::vector<std::string> call;
    // Whether --strict is given to the replay, which then refuses a call that the recording does
    // not hold.
    bool strict;
    int exitCode;
    std::string out;
    // Lines from the tool and from the replay together, without the notes about calls answered
    // otherwise.
    std::vector<std::string> told;
  };
  const std::string replay = VELMOR_CLI_PROGRAM;
  // Each case starts a fresh replay, so matching begins at the first recorded call again. Within
  // one run the second null call gets the second recorded answer, the error. The argument 7 was
  // never recorded: without --strict it gets the next Tool.Echo answer, "first"; with it the call
  // fails and the replay ends with status 1, which lifts the tool's own status to 2. Tool.Other is
  // not in the recording at all, so the replay offers no such method.
  for (const Case& c : std::vector<Case>{
           {{"Tool.Echo", "null"}, true, 0, "\"first\"\n", {}},
           {{"Tool.Echo", "1", "2", "3"}, true, 0, "\"three\"\n", {}},
           // The same method and arguments again: the next recorded answer.
           {{"--repeat", "2", "Tool.Echo", "null"},
            true,
            1,
            "",
            {"velmor-ipc: call 2 of 2: call to Tool.Echo failed: remote error: second"}},
           {{"Tool.Echo", "7"}, false, 0, "\"first\"\n", {}},
           {{"Tool.Echo", "7"},
            true,
            2,
            "",
            {"velmor-ipc: replay: the recording holds no call Tool.Echo(7)",
             "velmor-ipc: call to Tool.Echo failed: remote error: replay: the recording holds no call Tool.Echo(7)",
             "velmor-ipc: cmd wait: exit status 1"}},
           {{"Tool.Other"},
            true,
            2,
            "",
            {"velmor-ipc: replay: the recording holds no call Tool.Other",
             "velmor-ipc: call to Tool.Other failed: remote error: find method: method not found: Other",
             "velmor-ipc: cmd wait: exit status 1"}},
       }) {
    // The tool plays both parts here: the outer one is the parent making the call, and the one
    // after "--" is its child, answering from the recording.
    std::vector<std::string> args = with(with({"call"}, c.call), {"--", replay, "replay", recording});
    if (c.strict) args.push_back("--strict");
    ToolRun r = runTool(args);
    const std::string what = c.call.back() + (c.strict ? " strict" : "");
    EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err;
    if (c.call.front() != "--repeat") {
      EXPECT_EQ(r.out, c.out) << what;
    }
    std::vector<std::string> told = toolLines(r.err);
    // Without --strict the replay tells each call it answered otherwise.
    std::erase_if(told,
                  [](const std::string& line) { return line.find("; answered as the next") != std::string::npos; });
    // Two processes write these lines; a refusal the replay learns from its
    // trace may come after the tool has printed the answer.
    std::vector<std::string> want = c.told;
    // Both lists are sorted because the order between the two processes is not fixed. What was
    // written and how often still has to agree.
    std::sort(told.begin(), told.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(told, want) << what << "\n" << r.err;
  }
}

#ifdef VELMOR_DEMO_PROGRAM
// The demo's log lines without their time stamps.
std::vector<std::string> demoLog(const std::string& err) {
  // Keeps only lines with a time stamp, so what the replay or the child writes to the same stream
  // without one drops out.
  std::vector<std::string> out;
  const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  for (const std::string& line : SplitLines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, stamped)) out.push_back(m[1]);
  }
  return out;
}

// Goes the full round: record the demo with its real child, show the recording, then put a replay
// in the child's place, first with the recording as it is and then with one argument changed.
TEST(CliTest, ReplayStandsInForTheDemosChildAndStrictRefusesACallTheRecordingDoesNotHold) {
  ASSERT_TRUE(fs::exists(nodeChildScript())) << "build the Node child first";
  ScratchDir dir;
  const std::string recording = dir.path("demo.jsonl");
  // What the demo logs when both of its calls succeed. The second value is ten bytes of 0x5A in
  // hexadecimal.
  const std::vector<std::string> success = {"call result parent->ts Div = 5",
                                            "call result parent->ts XorData = 5a5a5a5a5a5a5a5a5a5a"};

  ToolRun recorded = runProgram(VELMOR_DEMO_PROGRAM, {"--record", recording, "--", "node", nodeChildScript()});
  // The first checks are assertions because the steps below work on this recording and would say
  // little if it were incomplete.
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  ASSERT_EQ(demoLog(recorded.err), success) << recorded.err;
  // This line is there only with the real child: when the replay takes its place, standard output
  // is expected to be empty.
  EXPECT_EQ(recorded.out, "call result ts->parent Div = 4\n");

  ToolRun shown = runTool({"show", recording});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // Blobs appear as objects with their data in base64. The first one takes 35 bytes and its comma
  // 1; the second is cut 24 bytes later, right after the data's closing quote and comma, which
  // makes the 60.
  for (const std::regex& row :
       {std::regex(R"(parent -> child +TsIpcApi\.Div\(10,2\)  [0-9.]+ ms, ok \[5\])"),
        // Arguments shortened to 60 bytes.
        std::regex(R"(parent -> child +TsIpcApi\.XorData\(\{"d":"qqqqqqqqqqqqqg==","t":"blob"\},)"
                   R"(\{"d":"8PDw8PDw8PDw8A==",\.\.\.\)  [0-9.]+ ms, ok \["WlpaWlpaWlpaWg=="\])"),
        std::regex(R"(child -> parent +ParentIpcApi\.Div\(12,3\)  [0-9.]+ ms, ok \[4\])")}) {
    EXPECT_TRUE(std::regex_search(shown.out, row)) << shown.out;
  }

  // The replay answers as the child did and calls the demo back as it did;
  // the demo cannot tell.
  ToolRun replayed = runProgram(VELMOR_DEMO_PROGRAM, {"--", VELMOR_CLI_PROGRAM, "replay", recording});
  // The status and the log must match the recorded run, and the absence of tool lines shows that
  // each of the demo's calls was found in the recording.
  EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
  EXPECT_EQ(demoLog(replayed.err), success) << replayed.err;
  EXPECT_EQ(toolLines(replayed.err), std::vector<std::string>{}) << replayed.err;
  EXPECT_EQ(replayed.out, "");

  // One argument changed in the recording: the demo's Div(10, 2) is no
  // longer held. Without --strict it is answered as the next recorded Div.
  std::string text = readFile(recording);
  // The message is stored as an escaped string, so the text searched for holds backslashes before
  // its quotes. That also keeps it from matching ParentIpcApi.Div, whose name starts differently
  // after the quote.
  const std::string call = R"(\"method\":\"TsIpcApi.Div\",\"args\":[10,2])";
  // Without a match, find would return npos and the replace below would throw.
  ASSERT_NE(text.find(call), std::string::npos) << text;
  // Only the recorded argument changes from 2 to 3; the recorded answer remains 5. The demo still
  // asks for 10 and 2, which is why the lenient run can log the same results as before.
  text.replace(text.find(call), call.size(), R"(\"method\":\"TsIpcApi.Div\",\"args\":[10,3])");
  const std::string changed = dir.write("changed.jsonl", text);

  ToolRun lenient = runProgram(VELMOR_DEMO_PROGRAM, {"--", VELMOR_CLI_PROGRAM, "replay", changed});
  EXPECT_EQ(lenient.exitCode, 0) << lenient.err;
  EXPECT_EQ(demoLog(lenient.err), success) << lenient.err;
  // The demo succeeds, so this note is the one sign that an answer was given for different
  // arguments.
  EXPECT_EQ(toolLines(lenient.err),
            std::vector<std::string>{"velmor-ipc: replay: the recording holds no call TsIpcApi.Div(10,2); answered as "
                                     "the next recorded TsIpcApi.Div"})
      << lenient.err;

  ToolRun strict = runProgram(VELMOR_DEMO_PROGRAM, {"--", VELMOR_CLI_PROGRAM, "replay", "--strict", changed});
  EXPECT_EQ(strict.exitCode, 2) << strict.err;
  const std::string refused = "replay: the recording holds no call TsIpcApi.Div(10,2)";
  // The refused Div is all the demo logs: the XorData result from the successful runs must not
  // appear.
  EXPECT_EQ(demoLog(strict.err), std::vector<std::string>{"call to TsIpcApi.Div failed: remote error: " + refused})
      << strict.err;
  const std::vector<std::string> told = toolLines(strict.err);
  // Searched for and not compared as a whole, so other lines with the tool's prefix may stand
  // beside it.
  EXPECT_NE(std::find(told.begin(), told.end(), "velmor-ipc: " + refused), told.end()) << strict.err;
}
#endif  // VELMOR_DEMO_PROGRAM

#endif  // VELMOR_CLI_PROGRAM

}  // namespace
}  // namespace velmor::ipc
