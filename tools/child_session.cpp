#include "child_session.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canned_answers.hpp"
#include "files.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/runtime_endpoint.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;
using namespace std::chrono_literals;

// How long Stop is retried while the child's own calls to the tool are
// still being answered, before falling back on Wait's SIGINT once a second.
constexpr auto kBusyRetry = 10ms;
constexpr int kBusyRetries = 200;

}  // namespace

void Complain(std::string_view text) {
  std::string line = "velmor-ipc: ";
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::unique_ptr<ipc::ParentIPC> StartChild(const ChildOptions& options) {
  ipc::Registry registry;
  if (options.serveFile) {
    auto json = ReadWholeFile(*options.serveFile);
    if (!json) {
      Complain("--serve " + json.error());
      return nullptr;
    }
    auto canned = CannedAnswers(*options.serveFile, *json);
    if (!canned) {
      Complain(canned.error());
      return nullptr;
    }
    registry = std::move(*canned);
  }
  std::vector<std::string> args(options.command.begin() + 1, options.command.end());
  ipc::Command cmd = ipc::MakeCommand(options.command.front(), std::move(args));
  auto parent = ipc::NewParentWithRegistry(ipc::Context(), cmd, std::move(registry));
  if (!parent) {
    Complain(parent.error().message());
    return nullptr;
  }
  // Standard output carries only the tool's results.
  (*parent)->command().stdoutFd = 2;
  if (options.recordFile) (*parent)->SetRecording(*options.recordFile);
  if (ipc::Error err = (*parent)->Start()) {
    Complain(err.message());
    // Start has killed a child that did not connect; this collects it.
    (void)(*parent)->Wait(1s);
    return nullptr;
  }
  return std::move(*parent);
}

ipc::Context CallContext(const ChildOptions& options) {
  return options.timeout ? ipc::Context::WithTimeout(*options.timeout) : ipc::Context();
}

int StopChild(ipc::ParentIPC& parent, int callStatus) {
  ipc::Error err;
  for (int attempt = 0;; ++attempt) {
    err = parent.Stop();
    if (!err.Is(ipc::Error::Kind::Busy)) break;
    if (attempt == kBusyRetries) {
      // The child keeps calling: stop answering it, and signal it until it ends.
      err = parent.Wait(1s);
      break;
    }
    std::this_thread::sleep_for(kBusyRetry);
  }
  // A child that has already ended cannot be sent SIGINT; Stop then returns
  // before waiting, and Wait tells how it ended. (There is no error kind for
  // this, so the text decides.)
  if (err && err.message().starts_with("send SIGINT")) err = parent.Wait(1s);
  if (!err) return callStatus;
  Complain(err.message());
  return kExitTrouble;
}

}  // namespace velmor::cli
