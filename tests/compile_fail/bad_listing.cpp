// Lists VELMOR_LISTED, which the build gives, in VELMOR_IPC_ENDPOINT: a name
// that is no member, a data member, a static or an overloaded member
// function. Compiling must fail with one error whose instantiation names
// the endpoint and the name.
#include <cstdint>

#include "velmor/ipc/endpoint.hpp"

struct BadApi {
  velmor::ipc::Error Div(std::int64_t a, std::int64_t b);
  std::int64_t Count = 0;
  static velmor::ipc::Error Static();
  velmor::ipc::Error Over(std::int64_t a);
  velmor::ipc::Error Over(double a);
};
VELMOR_IPC_ENDPOINT(BadApi, Div, VELMOR_LISTED)

int main() {
  BadApi api;
  return static_cast<int>(velmor::ipc::mapTypeNames(&api).size());
}
