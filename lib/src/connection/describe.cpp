// "_ipc.Describe": the registry, as the other side reads it.
#include "connection/describe.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/ipc/serialize.hpp"

namespace velmor::ipc {
namespace {

// Short words a program can match on: ParamKindName's, but for the two it
// words for people ("byte string", "any value but null").
std::string_view describeKind(ParamKind kind) noexcept {
  if (kind == ParamKind::Bytes) return "bytes";
  if (kind == ParamKind::Any) return "any";
  return ParamKindName(kind);
}

}  // namespace

detail::PublishedMethod MakeDescribeMethod(const Registry& apis) {
  Value::List methods;
  for (const auto& [endpointName, api] : apis) {
    for (const auto& [methodName, published] : api->methods) {
      Value::List params;
      params.reserve(published.params.size());
      for (ParamKind kind : published.params) params.emplace_back(describeKind(kind));
      Value::Object entry;
      entry.emplace("endpoint", endpointName);
      entry.emplace("method", methodName);
      entry.emplace("params", std::move(params));
      methods.emplace_back(std::move(entry));
    }
  }
  detail::PublishedMethod describe;
  describe.name = "Describe";
  describe.invoke = [description = Value(std::move(methods))](const Context&, std::vector<Value>&) {
    return detail::MethodResults{std::vector<Value>{description}, Error()};
  };
  return describe;
}

}  // namespace velmor::ipc
