// Publishes an endpoint and converts an argument through the installed
// library's public headers only.
#include <velmor/ipc.hpp>

#include <cstdio>
#include <tuple>

struct Greeter {
  std::tuple<std::string, velmor::ipc::Error> Hello(std::string name) { return {"hello " + name, {}}; }
};
VELMOR_IPC_ENDPOINT(Greeter, Hello)

int main() {
  Greeter greeter;
  velmor::ipc::Command cmd = velmor::ipc::MakeCommand("true");
  auto parent = velmor::ipc::NewParent(cmd, &greeter);
  if (!parent) return 1;
  // A whole number arriving as a double reaches an integer parameter as an
  // integer.
  velmor::ipc::Value converted =
      (*parent)->ConvType(velmor::ipc::ParamKind::Int, velmor::ipc::Value::Kind::Double, velmor::ipc::Value(3.0));
  std::printf("%s\n", (*parent)->SocketPath().c_str());
  return !(*parent)->SocketPath().empty() && converted.kind() == velmor::ipc::Value::Kind::Int ? 0 : 1;
}
