// A parent program for the tests in which the parent process dies. It starts
// the program named by its arguments as its child, publishes ParentIpcApi
// (Block never returns), prints "blocked <child pid>" on stdout once the
// child has called Block, and then sleeps until it is killed. The child
// inherits stdout, so a test reading it hears from the child too.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "velmor/ipc/parent.hpp"

namespace {

struct ParentIpcApi {
  std::atomic<int> childPid{0};  // set once Start has returned
  velmor::ipc::Error Block() {
    childPid.wait(0);
    std::printf("blocked %d\n", childPid.load());
    std::fflush(stdout);
    for (;;) pause();
  }
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Block)

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmor_test_parent PROGRAM [ARG...]\n");
    return 2;
  }
  velmor::ipc::Command cmd = velmor::ipc::MakeCommand(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  ParentIpcApi api;
  auto parent = velmor::ipc::NewParent(cmd, &api);
  if (!parent) return 3;
  if (velmor::ipc::Error err = (*parent)->Start()) {
    std::fprintf(stderr, "test parent: %s\n", err.message().c_str());
    return 4;
  }
  api.childPid.store((*parent)->Pid());
  api.childPid.notify_all();
  for (;;) pause();
}
