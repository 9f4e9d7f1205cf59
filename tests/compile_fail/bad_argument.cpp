// Calls with VELMOR_BAD_ARGUMENTS, which the build gives, as the arguments
// after the method: compiling must fail with one error, whose instantiation
// names the position and type of an argument that cannot be sent.
#include <cstdint>

#include "velmor/ipc/client.hpp"
#include "velmor/ipc/common.hpp"

struct Unsendable {};

int Use(velmor::ipc::IpcCommon& ipc) {
  [[maybe_unused]] int local = 0;
  [[maybe_unused]] velmor::ipc::Value::List list;
  return ipc.Call("Api.Method", VELMOR_BAD_ARGUMENTS).has_value() ? 0 : 1;
}

int main() { return 0; }
