// "_ipc.Describe", the reserved method every side answers: over a real
// socketpair core (the one both the parent and the child side run), with
// each parameter kind the registry knows.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/runtime_endpoint.hpp"

namespace velmor::ipc {
namespace {

// Every takes nine parameters in the same order as the kinds in the expected answer below, so a
// parameter added or moved here must change that text too.
struct Zeta {
  Error Every(std::int64_t, double, bool, const std::string&, Bytes, Blob, Value::List, const Value::Object&, Value) {
    return {};
  }
  std::tuple<std::int64_t, Error> None() { return {1, Error()}; }
};
// None is named before Every, the reverse of byte order, so an answer that merely kept this order
// would fail the comparison.
VELMOR_IPC_ENDPOINT(Zeta, None, Every)

struct Alpha {
  Error Go(const std::string&) { return {}; }
};
VELMOR_IPC_ENDPOINT(Alpha, Go)

class DescribeTest : public ::testing::Test {
 protected:
  void serve(Registry registry) { served_ = ServeOnSocketPair(std::move(registry)); }
  std::string answer(std::string_view method, std::string_view args) { return served_.answer(method, args); }

  // The endpoints are declared before served_, so they are destroyed after it and outlive the core
  // that was given their addresses.
  Zeta zeta_;
  Alpha alpha_;
  ServedCore served_;
};

TEST_F(DescribeTest, ListsEveryMethodInByteOrderWithTheKindOfEachParameter) {
  // Zeta is passed first although Alpha is expected first, which makes the order of endpoints
  // count as well as that of methods.
  serve(mapTypeNames(&zeta_, &alpha_));
  // The outer brackets hold the results of the call and the inner ones the single result, a list
  // with one object per method.
  const std::string described =
      R"("result":[[{"endpoint":"Alpha","method":"Go","params":["text"]},)"
      R"({"endpoint":"Zeta","method":"Every","params":["integer","number","boolean","text","bytes","blob",)"
      R"("list","object","any"]},)"
      R"({"endpoint":"Zeta","method":"None","params":[]}]],"error":""})";
  EXPECT_EQ(answer("_ipc.Describe", "null"), described);
  EXPECT_EQ(answer("_ipc.Describe", "[]"), described);  // no arguments either way
}

TEST_F(DescribeTest, AnEmptyRegistryDescribesNoMethods) {
  // With nothing registered the method is still found, and its one result is an empty list rather
  // than null.
  serve(Registry{});
  EXPECT_EQ(answer("_ipc.Describe", "null"), R"("result":[[]],"error":""})");
}

TEST_F(DescribeTest, TheReservedEndpointFollowsTheLookupRulesOfAnyOther) {
  serve(mapTypeNames(&alpha_));
  struct Case {
    const char* method;
    const char* args;
    const char* answer;
  };
  for (const Case& c : {
           // The name must match exactly: a different case or another method reports the endpoint
           // as not found, while a third part makes the name itself invalid.
           Case{"_ipc.Describe", "[1]", R"("result":null,"error":"args count mismatch: expected 0, got 1"})"},
           Case{"_ipc.describe", "null", R"("result":null,"error":"find method: endpoint not found: _ipc"})"},
           Case{"_ipc.Other", "null", R"("result":null,"error":"find method: endpoint not found: _ipc"})"},
           Case{"_ipc.Describe.X", "null", R"("result":null,"error":"find method: invalid method: _ipc.Describe.X"})"},
       }) {
    EXPECT_EQ(answer(c.method, c.args), c.answer) << c.method;
  }
}

TEST_F(DescribeTest, AnEndpointPublishedAsTheReservedNameTakesItsPlace) {
  Registry registry = mapTypeNames(&alpha_);
  // Publishing has to come before serve, which takes the registry over. ASSERT_FALSE means success
  // here, since a present Error converts to true.
  ASSERT_FALSE(PublishRuntimeMethod(registry, "_ipc", "Describe", {.params = {}, .handler = [](std::vector<Value>&) {
                                                                     return std::pair<Vals, Error>(
                                                                         std::vector<Value>{"mine"}, Error());
                                                                   }}));
  serve(std::move(registry));
  EXPECT_EQ(answer("_ipc.Describe", "null"), R"("result":["mine"],"error":""})");
}

}  // namespace
}  // namespace velmor::ipc
