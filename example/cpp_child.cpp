// The demo's child written in C++: publishes "TsIpcApi" (Div, XorData) like
// the Node child, calls the parent's Div(12, 3) once and prints the result,
// then serves until the parent closes the connection or sends SIGINT.
//
// Run by a parent as: cpp_child --ipc-socket <path>
#include <cstdint>
#include <cstdio>
#include <string>

#include "child_api.hpp"
#include "velmor/ipc.hpp"

int main(int argc, char** argv) {
  cpp_child::TsIpcApi api;
  auto child = velmor::ipc::NewChild(argc, argv, &api);
  if (!child) {
    std::fprintf(stderr, "ipc: %s\n", child.error().message().c_str());
    return 1;
  }

  auto quotient = velmor::ipc::RemoteCall<std::int64_t>(**child, "ParentIpcApi.Div", 12, 3);
  if (quotient) {
    std::printf("call result ts->parent Div = %lld\n", static_cast<long long>(*quotient));
  } else {
    std::fprintf(stderr, "call ts->parent Div failed: %s\n", quotient.error().message().c_str());
  }
  std::fflush(stdout);

  if (velmor::ipc::Error err = (*child)->Wait()) {
    std::fprintf(stderr, "ipc: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
