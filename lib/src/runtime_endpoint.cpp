// Methods published from data: each becomes a registry entry like those
// VELMOR_IPC_ENDPOINT makes, so the dispatcher cannot tell them apart.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/ipc/runtime_endpoint.hpp"

namespace velmor::ipc {

Error PublishRuntimeMethod(Registry& registry, std::string_view endpoint, std::string_view method,
                           RuntimeMethod runtimeMethod) {
  auto refuse = [&](std::string_view why) {
    return Error::New("publish " + std::string(endpoint) + "." + std::string(method) + ": " + std::string(why));
  };
  if (endpoint.empty()) return refuse("the endpoint name is empty");
  if (endpoint.find('.') != std::string_view::npos) return refuse("the endpoint name holds a '.'");
  if (!detail::IsPublishableName(method)) return refuse("the method name does not begin with an uppercase letter");
  if (method.find('.') != std::string_view::npos) return refuse("the method name holds a '.'");
  if (!runtimeMethod.handler) return refuse("the handler is empty");

  detail::PublishedMethod published;
  published.name = std::string(method);
  published.anyArguments = runtimeMethod.anyArguments;
  if (!published.anyArguments) published.params = std::move(runtimeMethod.params);
  published.invoke = [handler = std::move(runtimeMethod.handler)](const Context&, std::vector<Value>& args) {
    auto [values, err] = handler(args);
    return detail::MethodResults{std::move(values), std::move(err)};
  };

  // Entries are shared and immutable once built: the endpoint is copied,
  // changed and put back, so another registry holding it sees no change.
  auto api = std::make_shared<detail::LocalApi>();
  if (auto found = registry.find(endpoint); found != registry.end()) {
    *api = *found->second;
  } else {
    api->name = std::string(endpoint);
  }
  api->methods.insert_or_assign(published.name, std::move(published));
  registry.insert_or_assign(std::string(endpoint), std::move(api));
  return {};
}

}  // namespace velmor::ipc
