// Publishes a method whose result type is VELMOR_BAD_RESULT, which the build
// gives; compiling must fail with one error whose instantiation names the
// method and that type.
#include <cstdint>
#include <expected>
#include <tuple>

#include "velmor/ipc/endpoint.hpp"

struct Unsendable {};

struct BadApi {
  VELMOR_BAD_RESULT Div(std::int64_t a, std::int64_t b);
};
VELMOR_IPC_ENDPOINT(BadApi, Div)

int main() {
  BadApi api;
  return static_cast<int>(velmor::ipc::mapTypeNames(&api).size());
}
