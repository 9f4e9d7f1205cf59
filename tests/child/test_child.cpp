// A child program for lifecycle tests, built on the public child API
// (NewChild). It connects to the socket after "--ipc-socket", and then
// follows the scenario named by its first argument:
//
//   serve                 connect, publish "Child", run until SIGINT or until
//                         the parent closes the connection (then exit 0)
//   exit N                exit with status N without connecting
//   never                 never connect; sleep until killed
//   ignore-sigint N       like serve, but survive the first N SIGINTs; each
//                         one is reported as a line "sigint" on stdout
//   deaf                  ignore SIGINT altogether, connect, serve, and sleep
//                         on once the connection ends: only SIGKILL ends it
//   exit-after-connect N  connect, then exit with status N
//   signal NAME           connect, then die by that signal (INT, TERM, USR1,
//                         KILL, ABRT for a core dump where allowed)
//   call-parent           connect, call ParentIpcApi.Div(12, 3), print
//                         "parent Div = <result>" or "parent Div failed: <error>"
//                         on stdout, then serve
//   call-block            connect, call ParentIpcApi.Block (which the test
//                         holds open), then serve
//   linger                connect, then sleep even after the connection ends
//   unknown-response      connect, send a response for id 99, then sleep
//   socket-dir            report the socket's directory as it was before
//                         connecting: ParentIpcApi.Report("dir: 700 mine")
//                         (its permission bits in octal, and whether this
//                         user owns it), then serve
//   list-fds              report the open descriptors to the parent by
//                         calling ParentIpcApi.Report("fds: 0 1 2"), then serve
//   ts-serve              publish "TsIpcApi" (Div, XorData) like the Node
//                         child, then serve; ts-div-error answers Div with
//                         the error "bad div"
//   exit-later MS         connect, exit 0 after MS milliseconds; a SIGINT
//                         before then makes it exit with status 7 instead
//   exit-unread N         connect without serving, wait until the parent has
//                         written something, exit with status N leaving it
//                         unread (which resets the parent's connection)
//   never-read [MS]       connect without serving and never read; with MS,
//                         once the parent has written something wait MS
//                         milliseconds and die by SIGKILL (a large line of the
//                         parent's is then part-way out), else sleep until a
//                         signal ends it
//   flood-parent N        call ParentIpcApi.Div(6, 3) back to back from N
//                         threads until a call fails, and serve meanwhile
//   ts-answer-exit BYTES  like ts-serve, but XorData first sends an ignored
//                         line (type 0) whose error text holds BYTES bytes,
//                         and once XorData is answered the child exits 0
//   block-and-wait        take SIGINT over (the child object's default), call
//                         ParentIpcApi.Block from a thread and Wait; then
//                         print "block: <outcome>" and "wait: <outcome>" and
//                         exit 0 when Wait succeeded and the call failed with
//                         the termination text, else 3
//   own-deadline          call ParentIpcApi.Block with a 50 ms deadline of its
//                         own, then ParentIpcApi.Div(12, 3); exit 0 when the
//                         first ended by its deadline and the second gave 4,
//                         else 3
//   stderr TEXT           connect, write "stderr: TEXT" to standard error and
//                         "stdout: TEXT" to standard output (a line each),
//                         then serve
//   report-env NAME...    connect, report the working directory and each
//                         variable: ParentIpcApi.Report("cwd=DIR NAME=value
//                         NAME unset ..."), then serve
//
// Every scenario that serves publishes Child.Exit(N), which ends the child
// at once with status N without answering, and Child.DivViaParent(a, b) and
// Child.BlockViaParent(), which call ParentIpcApi.Div and .Block from inside
// the method. Except in block-and-wait, SIGINT keeps its default (or the
// scenario's own handler): the child object does not take it over, so the
// parent's tests see a child ended by the signal itself.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_access.hpp"
#include "platform/platform.hpp"
#include "support/descriptors.hpp"
#include "support/wait_until.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/base64.hpp"

namespace {

using velmor::ipc::Error;

struct Child {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  std::tuple<velmor::ipc::Value, Error> Echo(velmor::ipc::Value v) { return {std::move(v), Error()}; }
  Error Sleep(std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {};
  }
  Error Exit(std::int64_t code) { std::_Exit(static_cast<int>(code)); }
  // Calls the parent back from inside a call of the parent's.
  std::tuple<velmor::ipc::Value, Error> DivViaParent(std::int64_t a, std::int64_t b) {
    auto results = parent().Call("ParentIpcApi.Div", a, b);
    if (!results) return {velmor::ipc::Value(), results.error()};
    if (!*results || (*results)->empty()) return {velmor::ipc::Value(), Error::New("no result")};
    return {std::move((*results)->front()), Error()};
  }
  // Counts down through the parent and back: the parent's Bounce calls this
  // one with n-1, and so on, until n is 0; each level answers one more than
  // the level below it.
  std::tuple<std::int64_t, Error> Bounce(std::int64_t n) {
    if (n <= 0) return {0, Error()};
    auto below = parent().Call("ParentIpcApi.Bounce", n - 1);
    if (!below) return {0, below.error()};
    const double* depth = *below && !(*below)->empty() ? (**below)[0].ifDouble() : nullptr;
    if (depth == nullptr) return {0, Error::New("no depth from ParentIpcApi.Bounce")};
    return {static_cast<std::int64_t>(*depth) + 1, Error()};
  }
  // Waits on the parent's ParentIpcApi.WaitForEnd with this call's own
  // context, so a cancel of this call reaches the parent's method in turn.
  Error WaitViaParent(const velmor::ipc::Context& ctx) {
    auto results = parent().Call(ctx, "ParentIpcApi.WaitForEnd");
    return results ? Error() : results.error();
  }
  Error BlockViaParent() {
    auto results = parent().Call("ParentIpcApi.Block");
    return results ? Error() : results.error();
  }

  // Set once the child object exists; a call may arrive before that.
  std::atomic<velmor::ipc::IpcCommon*> ipc{nullptr};
  velmor::ipc::IpcCommon& parent() {
    ipc.wait(nullptr);
    return *ipc.load();
  }
};
VELMOR_IPC_ENDPOINT(Child, Div, Echo, Sleep, Exit, DivViaParent, Bounce, WaitViaParent, BlockViaParent)

// Stands in for the Node child's endpoint in the demo's tests.
struct TsIpcApi {
  bool divFails = false;
  // Set once the child object exists; a call may arrive before that.
  std::atomic<velmor::ipc::Connection*> core{nullptr};
  std::size_t ignoredLineBytes = 0;      // sent before the XorData answer when not 0
  std::atomic<bool> xorAnswered{false};  // set once XorData has returned
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (divFails) return {0, Error::New("bad div")};
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  // Blob objects arrive as {"d": Base64 text, "t": "blob"}.
  std::tuple<std::string, Error> XorData(velmor::ipc::Value::Object a, velmor::ipc::Value::Object b) {
    auto bytesOf = [](velmor::ipc::Value::Object& blob) {
      const std::string* text = blob["d"].ifText();
      return velmor::ipc::Base64Decode(text ? *text : "");
    };
    auto x = bytesOf(a), y = bytesOf(b);
    if (!x || !y || x->size() != y->size()) return {"", Error::New("input data length mismatch")};
    for (std::size_t i = 0; i < x->size(); ++i) (*x)[i] ^= (*y)[i];
    if (ignoredLineBytes > 0) {
      velmor::ipc::Message ignored;
      ignored.Error = std::string(ignoredLineBytes, 'i');
      core.wait(nullptr);
      (void)velmor::ipc::ConnectionAccess::sendMsg(*core.load(), ignored);
    }
    xorAnswered = true;
    return {velmor::ipc::Base64Encode(*x), Error()};
  }
};
VELMOR_IPC_ENDPOINT(TsIpcApi, Div, XorData)

std::atomic<int> sigintsLeft{0};

void onSigint(int) {
  if (sigintsLeft.fetch_sub(1) <= 0) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  static const char kLine[] = "sigint\n";
  (void)!write(STDOUT_FILENO, kLine, sizeof kLine - 1);
}

int signalByName(const std::string& name) {
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  if (name == "USR1") return SIGUSR1;
  if (name == "KILL") return SIGKILL;
  if (name == "ABRT") return SIGABRT;
  return SIGTERM;
}

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ipc-socket") socketPath = args[i + 1];
  }
  // Started in place of `node`, the scenario comes from the environment.
  const char* envScenario = std::getenv("VELMOR_TEST_SCENARIO");
  const char* envParam = std::getenv("VELMOR_TEST_PARAM");
  const std::string scenario = envScenario ? envScenario : args.empty() ? "" : args[0];
  const std::string param = envScenario ? (envParam ? envParam : "") : args.size() > 1 ? args[1] : "";

  if (scenario == "exit") return std::atoi(param.c_str());
  if (scenario == "never") sleepForever();
  std::string openFds = "fds:";
  for (int fd : velmor::ipc::platform::OpenDescriptors()) openFds.append(" ").append(std::to_string(fd));
  if (scenario == "exit-later") signal(SIGINT, [](int) { _exit(7); });
  if (scenario == "deaf") signal(SIGINT, SIG_IGN);
  if (scenario == "ignore-sigint") {
    sigintsLeft = std::atoi(param.c_str());
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }

  std::string socketDir = "dir: ?";
  if (struct stat st{}; ::lstat(socketPath.substr(0, socketPath.rfind('/')).c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    socketDir = std::string("dir: ") + mode + (st.st_uid == ::geteuid() ? " mine" : " other");
  }
  if (scenario == "exit-unread") {
    // A bare connection: nothing may read what the parent writes.
    auto conn = velmor::ipc::platform::UnixConn::connect(socketPath);
    if (!conn) return 111;
    pollfd readable{conn->fd(), POLLIN, 0};
    (void)poll(&readable, 1, 10000);
    std::_Exit(std::atoi(param.c_str()));
  }
  if (scenario == "never-read") {
    auto conn = velmor::ipc::platform::UnixConn::connect(socketPath);
    if (!conn) return 111;
    if (param.empty() || param == "--ipc-socket") sleepForever();  // no MS given
    pollfd readable{conn->fd(), POLLIN, 0};
    (void)poll(&readable, 1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(param.c_str())));
    raise(SIGKILL);
  }
  Child child;
  TsIpcApi ts;
  ts.divFails = scenario == "ts-div-error";
  if (scenario == "ts-answer-exit") ts.ignoredLineBytes = std::strtoull(param.c_str(), nullptr, 10);
  const bool ownSigint = scenario == "block-and-wait";
  auto ipc = velmor::ipc::NewChildWithOptions({.handleSigint = ownSigint}, argc, argv, &child, &ts);
  if (!ipc) {
    std::fprintf(stderr, "test child: %s\n", ipc.error().message().c_str());
    return 111;
  }
  child.ipc.store(ipc->get());
  child.ipc.notify_all();
  if (scenario == "own-deadline") {
    // A call with a deadline of its own gives up alone; the connection
    // stays healthy for the next call.
    auto blocked = (*ipc)->Call(velmor::ipc::Context::WithTimeout(std::chrono::milliseconds(50)), "ParentIpcApi.Block");
    auto div = (*ipc)->Call("ParentIpcApi.Div", 12, 3);
    const std::string blockText = blocked ? "ok" : blocked.error().message();
    const double* q = div && div->has_value() && !(*div)->empty() ? (**div)[0].ifDouble() : nullptr;
    std::printf("block: %s\ndiv: %s\n", blockText.c_str(), q ? std::to_string(*q).c_str() : "failed");
    std::fflush(stdout);
    std::_Exit(blockText == "context deadline exceeded" && q && *q == 4 ? 0 : 3);
  }
  if (scenario == "block-and-wait") {
    std::string blockOutcome;
    std::thread blocked([&] {
      auto result = (*ipc)->Call("ParentIpcApi.Block");
      blockOutcome = result ? "ok" : result.error().message();
    });
    const Error waitErr = (*ipc)->Wait();
    blocked.join();
    std::printf("block: %s\nwait: %s\n", blockOutcome.c_str(), waitErr ? waitErr.message().c_str() : "ok");
    std::fflush(stdout);
    std::_Exit(!waitErr && blockOutcome == "call cancelled due to ipc termination" ? 0 : 3);
  }
  // Raw lines and the incoming-call count come from the core itself.
  velmor::ipc::Connection& core = velmor::ipc::detail::ChildAccess::core(**ipc);
  ts.core.store(&core);
  ts.core.notify_all();

  // Scenarios that end the child right away first make one round trip, so the
  // parent has surely taken the connection before the child's end.
  if (scenario == "exit-after-connect" || scenario == "signal") (void)(*ipc)->Call("ParentIpcApi.Div", 1, 1);
  if (scenario == "exit-after-connect") std::_Exit(std::atoi(param.c_str()));
  if (scenario == "signal") {
    if (param == "ABRT") {
      struct rlimit unlimited {
        RLIM_INFINITY, RLIM_INFINITY
      };
      setrlimit(RLIMIT_CORE, &unlimited);
    }
    const int sig = signalByName(param);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  if (scenario == "call-parent") {
    auto result = (*ipc)->Call("ParentIpcApi.Div", 12, 3);
    if (result && result->has_value() && !(*result)->empty()) {
      const auto* d = (**result)[0].ifDouble();
      std::printf("parent Div = %lld\n", d ? static_cast<long long>(*d) : -1LL);
    } else {
      std::printf("parent Div failed: %s\n", result ? "no result" : result.error().message().c_str());
    }
    std::fflush(stdout);
  }
  std::thread blockCaller;
  if (scenario == "call-block") blockCaller = std::thread([&] { (void)(*ipc)->Call("ParentIpcApi.Block"); });
  if (scenario == "linger" || scenario == "deaf") sleepForever();
  if (scenario == "list-fds") (void)(*ipc)->Call("ParentIpcApi.Report", openFds);
  if (scenario == "stderr") {
    std::fprintf(stderr, "stderr: %s\n", param.c_str());
    std::fprintf(stdout, "stdout: %s\n", param.c_str());
    std::fflush(stdout);
  }
  if (scenario == "report-env") {
    auto cwd = velmor::ipc::platform::CurrentDirectory();
    std::string report = "cwd=" + (cwd ? *cwd : "?");
    for (std::size_t i = 1; i < args.size() && args[i] != "--ipc-socket"; ++i) {
      const char* value = std::getenv(args[i].c_str());
      report += " " + args[i] + (value ? "=" + std::string(value) : " unset");
    }
    (void)(*ipc)->Call("ParentIpcApi.Report", report);
  }
  if (scenario == "socket-dir") (void)(*ipc)->Call("ParentIpcApi.Report", socketDir);
  if (scenario == "exit-later") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(param.c_str())));
    std::_Exit(0);
  }
  std::vector<std::thread> flooders;
  if (scenario == "flood-parent") {
    for (int i = 0; i < std::atoi(param.c_str()); ++i) {
      flooders.emplace_back([&] {
        while ((*ipc)->Call("ParentIpcApi.Div", 6, 3)) {}
      });
    }
  }
  if (scenario == "ts-answer-exit") {
    // Exits as soon as the XorData answer is written (its task is then no
    // longer counted).
    (void)velmor::ipc::WaitUntil([&] { return ts.xorAnswered && core.processingCount() == 0; },
                                 std::chrono::hours(1));  // the test bounds it
    std::_Exit(0);
  }
  if (scenario == "unknown-response") {
    (void)velmor::ipc::ConnectionAccess::sendMsg(
        core, velmor::ipc::Message{velmor::ipc::MsgResponse, 99, "", std::nullopt, std::nullopt, ""});
    sleepForever();  // outlives the connection, so the test sees it left running
  }

  // Serve until the parent closes the connection (SIGINT, by default, ends
  // the process on its own).
  velmor::ipc::WakeGroup& group = *core.events();
  velmor::ipc::MutexLock lock(group.mu);
  while (!core.readEndedLocked(group)) group.cv.wait(lock);
  lock.unlock();
  std::_Exit(0);
}
