// Every parameter type that can be published, in each way it may be taken,
// and each result form: this must compile, which also shows that the compile-fail cases beside it
// fail for their own reason and not for the way they are compiled.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velmor/ipc/endpoint.hpp"

using velmor::ipc::Blob;
using velmor::ipc::Bytes;
using velmor::ipc::Error;
using velmor::ipc::Value;

struct GoodApi {
  Error ByValue(std::int64_t, double, bool, std::string, Bytes, Blob, Value::List, Value::Object, Value) { return {}; }
  Error ByConstRef(const std::int64_t&, const double&, const bool&, const std::string&, const Bytes&, const Blob&,
                   const Value::List&, const Value::Object&, const Value&) const {
    return {};
  }
  Error ByRvalueRef(std::string&&, Bytes&&, Blob&&, Value&&) noexcept { return {}; }
  Error Const(const std::int64_t, const Blob) const noexcept { return {}; }
  std::tuple<Error> None() { return {Error()}; }
  std::expected<std::int64_t, Error> Expected() { return 1; }
  std::expected<void, Error> ExpectedVoid() { return {}; }
  std::pair<std::size_t, Error> Pair() { return {1, Error()}; }
  std::tuple<std::vector<int>, std::map<std::string, std::optional<double>>, Value, Error> Sendables() {
    return {{}, {}, Value(), Error()};
  }
  // The call's context first: not a parameter on the wire.
  Error WithContext(const velmor::ipc::Context&, std::int64_t) { return {}; }
  Error OnlyContext(const velmor::ipc::Context&) const { return {}; }
};
VELMOR_IPC_ENDPOINT(GoodApi, ByValue, ByConstRef, ByRvalueRef, Const, None, Expected, ExpectedVoid, Pair, Sendables,
                    WithContext, OnlyContext)

int main() {
  GoodApi api;
  return static_cast<int>(velmor::ipc::mapTypeNames(&api).size());
}
