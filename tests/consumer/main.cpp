// Publishes an endpoint and round-trips a message through the installed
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
  auto line = velmor::ipc::EncodeMessage(
      velmor::ipc::Message{velmor::ipc::MsgCall, 0, "Greeter.Hello", std::vector<velmor::ipc::Value>{"x"}, {}, ""});
  if (!line) return 1;
  std::printf("%s\n", line->c_str());
  return *line == R"({"type":1,"id":0,"method":"Greeter.Hello","args":["x"],"result":null,"error":""})" ? 0 : 1;
}
