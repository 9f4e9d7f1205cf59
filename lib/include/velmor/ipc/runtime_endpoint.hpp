// Endpoints whose methods are chosen at run time: a program that answers
// calls from a table it reads at start-up, or passes them on elsewhere.
// VELMOR_IPC_ENDPOINT publishes the methods of a C++ type; these are the
// same thing built from data, served by the same rules and with the same
// answers (argument count, kinds, "handle call panicked: ...").
//
//   velmor::ipc::Registry registry = velmor::ipc::mapTypeNames(&api);  // or empty
//   velmor::ipc::Error err = velmor::ipc::PublishRuntimeMethod(registry, "Tool", "Ping",
//       {.params = {}, .handler = [](std::vector<velmor::ipc::Value>&) {
//          return std::pair<velmor::ipc::Vals, velmor::ipc::Error>(std::vector<velmor::ipc::Value>{"pong"}, {});
//        }});
//   auto parent = velmor::ipc::NewParentWithRegistry(velmor::ipc::Context(), cmd, std::move(registry));
//
// A registry is a plain value: build it on one thread, then hand it over.
// Handlers run concurrently on the library's tasks, like any published
// method, and must outlive the object that serves them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/ipc/child.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/parent.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// One method: the kinds of its parameters, in order, and what answers it.
struct RuntimeMethod {
  std::vector<ParamKind> params;
  // Receives exactly params.size() arguments, each already accepted for its
  // kind, as a compiled method's parameters are. Returns the result values
  // (absent for none) and the error result; what it throws is answered with
  // "handle call panicked: " and its what().
  std::function<std::pair<Vals, Error>(std::vector<Value>& args)> handler;
  // The handler takes the arguments of every call as they came instead, any
  // number of them, null included (`params` is then not looked at, and
  // _ipc.Describe lists the method without parameters): for a program that
  // passes calls on or answers them from a record, such as velmor-ipc
  // replay.
  bool anyArguments = false;
};

// Publishes "endpoint.method" in `registry`, replacing a method of that name
// (a compiled endpoint of that name keeps its other methods). Fails, and
// changes nothing, on an endpoint name that is empty or holds a '.', a
// method name that does not begin with an ASCII uppercase letter or holds a
// '.', or an empty handler.
[[nodiscard]] VELMOR_IPC_EXPORT Error PublishRuntimeMethod(Registry& registry, std::string_view endpoint,
                                                           std::string_view method, RuntimeMethod runtimeMethod);

// NewParentWithContext for a registry built by hand.
[[nodiscard]] inline std::expected<std::unique_ptr<ParentIPC>, Error> NewParentWithRegistry(Context ctx, Command& cmd,
                                                                                            Registry registry) {
  return detail::newParent(std::move(ctx), cmd, std::move(registry));
}

// NewChildWithOptions for a registry built by hand.
[[nodiscard]] inline std::expected<std::unique_ptr<ChildIPC>, Error> NewChildWithRegistry(ChildOptions options,
                                                                                          int argc,
                                                                                          const char* const* argv,
                                                                                          Registry registry) {
  return detail::newChild(std::move(options), detail::argViews(argc, argv), std::move(registry));
}

}  // namespace velmor::ipc
