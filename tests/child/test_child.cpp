// A child program for lifecycle tests. It takes the path after
// "--ipc-socket", and then follows the scenario named by its first argument:
//
//   serve                 connect, publish "Child", run until SIGINT or until
//                         the parent closes the connection (then exit 0)
//   exit N                exit with status N without connecting
//   never                 never connect; sleep until killed
//   ignore-sigint N       like serve, but survive the first N SIGINTs; each
//                         one is reported as a line "sigint" on stdout
//   exit-after-connect N  connect, then exit with status N
//   signal NAME           connect, then die by that signal (INT, TERM, USR1,
//                         KILL, ABRT for a core dump where allowed)
//   call-parent           connect, call ParentIpcApi.Div(12, 3), print
//                         "parent Div = <result>" or "parent Div failed: <error>"
//                         on stdout, then serve
//   call-block            connect, call ParentIpcApi.Block (which the test
//                         holds open), then serve
//   linger                connect, then sleep even after the connection ends
//   unknown-response      connect, send a response for id 99, then serve
//   list-fds              report the open descriptors to the parent by
//                         calling ParentIpcApi.Report("fds: 0 1 2"), then serve
//   exit-later MS         connect, exit 0 after MS milliseconds; a SIGINT
//                         before then makes it exit with status 7 instead
#include <signal.h>
#include <sys/resource.h>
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

#include "common.hpp"
#include "platform.hpp"
#include "velmor/ipc/endpoint.hpp"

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
};
VELMOR_IPC_ENDPOINT(Child, Div, Echo, Sleep)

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
  const std::string scenario = args.empty() ? "" : args[0];
  const std::string param = args.size() > 1 ? args[1] : "";

  if (scenario == "exit") return std::atoi(param.c_str());
  if (scenario == "never") sleepForever();
  std::string openFds = "fds:";
  for (int fd : velmor::ipc::platform::OpenDescriptors()) openFds += " " + std::to_string(fd);
  if (scenario == "exit-later") signal(SIGINT, [](int) { _exit(7); });
  if (scenario == "ignore-sigint") {
    sigintsLeft = std::atoi(param.c_str());
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }

  auto conn = velmor::ipc::platform::UnixConn::Connect(socketPath);
  if (!conn) {
    std::fprintf(stderr, "test child: connect: %s\n", conn.error().message().c_str());
    return 111;
  }
  Child child;
  velmor::ipc::ipcCommon core(velmor::ipc::mapTypeNames(&child), socketPath, velmor::ipc::Context());
  core.attachConn(std::make_unique<velmor::ipc::platform::UnixConn>(std::move(*conn)));

  // Scenarios that end the child right away first make one round trip, so the
  // parent has surely taken the connection before the child's end.
  if (scenario == "exit-after-connect" || scenario == "signal") (void)core.Call("ParentIpcApi.Div", 1, 1);
  if (scenario == "exit-after-connect") std::_Exit(std::atoi(param.c_str()));
  if (scenario == "signal") {
    if (param == "ABRT") {
      struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
    }
    const int sig = signalByName(param);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  if (scenario == "call-parent") {
    auto result = core.Call("ParentIpcApi.Div", 12, 3);
    if (result && result->has_value() && !(*result)->empty()) {
      const auto* d = (**result)[0].ifDouble();
      std::printf("parent Div = %lld\n", d ? static_cast<long long>(*d) : -1LL);
    } else {
      std::printf("parent Div failed: %s\n", result ? "no result" : result.error().message().c_str());
    }
    std::fflush(stdout);
  }
  std::thread blockCaller;
  if (scenario == "call-block") blockCaller = std::thread([&] { (void)core.Call("ParentIpcApi.Block"); });
  if (scenario == "linger") sleepForever();
  if (scenario == "list-fds") (void)core.Call("ParentIpcApi.Report", openFds);
  if (scenario == "exit-later") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(param.c_str())));
    std::_Exit(0);
  }
  if (scenario == "unknown-response") {
    (void)core.sendMsg(velmor::ipc::Message{velmor::ipc::MsgResponse, 99, "", std::nullopt, std::nullopt, ""});
  }

  // Serve until the parent closes the connection (SIGINT, by default, ends
  // the process on its own).
  std::unique_lock lock(core.events->mu);
  core.events->cv.wait(lock, [&] { return core.readEnded.FiredLocked(lock); });
  lock.unlock();
  std::_Exit(0);
}
