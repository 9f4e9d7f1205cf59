// Publishes a method whose second parameter has the type VELMOR_BAD_TYPE,
// which the build gives; compiling must fail with one error that names the
// method, the position and the type.
#include <cstdint>
#include <string>
#include <tuple>

#include "velmor/ipc/endpoint.hpp"

struct BadApi {
  std::tuple<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, VELMOR_BAD_TYPE b);
};
VELMOR_IPC_ENDPOINT(BadApi, Div)

int main() {
  BadApi api;
  return static_cast<int>(velmor::ipc::mapTypeNames(&api).size());
}
