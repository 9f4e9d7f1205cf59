// Publishes an endpoint, converts an argument and fails a call through the
// installed library's public headers only. Built against the static and the
// shared install, it also shows that everything the headers' inline code
// needs is exported.
#include <velmor/ipc.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>

struct Greeter {
  std::tuple<std::string, velmor::ipc::Error> Hello(std::string name) { return {"hello " + name, {}}; }
};
VELMOR_IPC_ENDPOINT(Greeter, Hello)

int main() {
  using velmor::ipc::Error;
  Greeter greeter;
  velmor::ipc::Command cmd = velmor::ipc::MakeCommand("true");
  const velmor::ipc::Context ctx = velmor::ipc::Context::WithCancel();
  auto parent = velmor::ipc::NewParentWithContext(ctx, cmd, &greeter);
  if (!parent) return 1;
  // The parent runs its own copy of the command, which holds the socket
  // arguments NewParent has appended to `cmd` as well.
  const velmor::ipc::ParentIPC& made = **parent;
  if (made.command().args != cmd.args || made.command().args.back() != made.SocketPath()) return 1;
  // A whole number arriving as a double reaches an integer parameter as an
  // integer.
  velmor::ipc::Value converted =
      (*parent)->ConvType(velmor::ipc::ParamKind::Int, velmor::ipc::Value::Kind::Double, velmor::ipc::Value(3.0));
  if (converted.kind() != velmor::ipc::Value::Kind::Int) return 1;

  // Not started, so not connected: a typed call fails, wrapped with its
  // method, and the failure is none of the kinds a caller acts on.
  auto quotient = velmor::ipc::RemoteCall<std::int64_t>(**parent, "Child.Div", 10, 2);
  if (quotient) return 1;
  std::printf("%s\n", quotient.error().message().c_str());
  if (quotient.error().message() != "call to Child.Div failed: ipc is not connected to remote process socket" ||
      quotient.error().kind() != Error::Kind::Other) {
    return 1;
  }

  // The child side, through the same headers: a program started without a
  // parent finds no socket to connect to and says so.
  const char* const argv[] = {"consumer", "--ipc-socket=x"};
  auto child = velmor::ipc::NewChild(2, argv, &greeter);
  if (child || !child.error().message().starts_with("no \"--ipc-socket\" argument")) return 1;

  ctx.Cancel();
  if (!ctx.Err().Is(Error::Kind::Canceled)) return 1;
  std::printf("%s\n", (*parent)->SocketPath().c_str());
  return (*parent)->SocketPath().empty() ? 1 : 0;
}
