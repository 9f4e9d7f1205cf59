// Methods published from data (PublishRuntimeMethod): refused names, and
// calls over a real socketpair core, which serves them by the same rules as
// compiled ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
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

// A compiled endpoint for the runtime methods to stand beside. The first tuple member becomes the
// call's result list and the second its error text, so [9,3] is answered with [3] and an empty
// error.
struct Compiled {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) { return {a / b, Error()}; }
};
VELMOR_IPC_ENDPOINT(Compiled, Div)

RuntimeMethod answering(std::vector<ParamKind> params, Vals values, std::string error = {}) {
  // The handler ignores its arguments and hands out a copy of the captured values, so one method
  // can answer many calls alike. An empty error text means success; a non-empty one travels
  // together with the values, not in place of them.
  return {.params = std::move(params), .handler = [values = std::move(values), error](std::vector<Value>&) {
            return std::pair<Vals, Error>(values, error.empty() ? Error() : Error::New(error));
          }};
}

TEST(RuntimeEndpointTest, RefusesNamesTheOtherSideCouldNotCallAndChangesNothing) {
  struct Case {
    const char* endpoint;
    const char* method;
    const char* error;
  };
  for (const Case& c : {
           // The refusal names endpoint and method joined by a dot even when one of them is empty,
           // hence ".Go" and "A.". An empty method name falls under the uppercase rule and has no
           // message of its own.
           Case{"", "Go", "publish .Go: the endpoint name is empty"},
           Case{"A.B", "Go", "publish A.B.Go: the endpoint name holds a '.'"},
           Case{"A", "go", "publish A.go: the method name does not begin with an uppercase letter"},
           Case{"A", "", "publish A.: the method name does not begin with an uppercase letter"},
           Case{"A", "G.o", "publish A.G.o: the method name holds a '.'"},
       }) {
    // A fresh registry for each case, so that a refused publish which still left an endpoint entry
    // behind shows up as not empty.
    Registry registry;
    Error err = PublishRuntimeMethod(registry, c.endpoint, c.method, answering({}, std::nullopt));
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(registry.empty());
  }
  Registry registry;
  // Both names are acceptable here, which leaves the default-constructed handler as the one reason
  // to refuse.
  EXPECT_EQ(PublishRuntimeMethod(registry, "A", "Go", RuntimeMethod{}).message(), "publish A.Go: the handler is empty");
  EXPECT_TRUE(registry.empty());
}

TEST(RuntimeEndpointTest, AddingToARegistryLeavesCopiesMadeBeforeAsTheyWere) {
  Compiled compiled;
  Registry before = mapTypeNames(&compiled);
  // Endpoints are reached through a pointer, so the two maps could end up sharing one. Publishing
  // into this copy must not write through to the endpoint the first map sees.
  Registry after = before;
  ASSERT_FALSE(PublishRuntimeMethod(after, "Compiled", "Extra", answering({}, std::nullopt)));
  EXPECT_EQ(before.at("Compiled")->methods.size(), 1u);
  EXPECT_EQ(after.at("Compiled")->methods.size(), 2u);
  EXPECT_TRUE(after.at("Compiled")->methods.contains("Div"));
}

class RuntimeDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry registry = mapTypeNames(&compiled_);
    // A failed assertion returns from this lambda only; SetUp then goes on to the next publish.
    auto publish = [&](const char* endpoint, const char* method, RuntimeMethod m) {
      ASSERT_FALSE(PublishRuntimeMethod(registry, endpoint, method, std::move(m)));
    };
    // Joins the endpoint that already holds the compiled Div, so one endpoint name serves both
    // sorts of method.
    publish("Compiled", "Canned", answering({ParamKind::Int, ParamKind::Any}, std::vector<Value>{4, "four"}));
    publish("Tool", "Fails", answering({}, std::vector<Value>{0}, "canned failure"));
    publish("Tool", "Nothing", answering({}, std::nullopt));
    publish("Tool", "Throws", {.params = {}, .handler = [](std::vector<Value>&) -> std::pair<Vals, Error> {
                                 throw std::runtime_error("no answer");
                               }});
    // What the handler is given: the arguments as accepted for their kinds.
    publish("Tool", "Echo",
            {.params = {ParamKind::Int, ParamKind::Blob, ParamKind::Text}, .handler = [this](std::vector<Value>& args) {
               // Counts only calls that got past the argument checks, since it runs inside the
               // handler.
               calls_.fetch_add(1);
               return std::pair<Vals, Error>(args, Error());
             }});
    // Any arguments as they came: its params are not looked at.
    publish("Tool", "Raw",
            {.params = {ParamKind::Int},
             .handler = [](std::vector<Value>& args) { return std::pair<Vals, Error>(args, Error()); },
             .anyArguments = true});
    // The registry is moved away here, so every method has to be published before this line.
    served_ = ServeOnSocketPair(std::move(registry));
  }
  std::string answer(std::string_view method, std::string_view args) { return served_.answer(method, args); }

  Compiled compiled_;
  std::atomic<int> calls_{0};
  // Declared last and so destroyed first: the registry it was given refers to compiled_, and
  // Echo's handler reaches calls_ through this.
  ServedCore served_;
};

// One core answers all the cases in turn, so a refusal or a thrown exception must leave it able to
// serve the next call. A wrong count is reported plainly, while a wrong kind or an exception gets
// the "handle call panicked" prefix, with parameters numbered from 1. Echo takes 2.0 as the
// integer 2, but Canned refuses 1.5.
TEST_F(RuntimeDispatchTest, ServedByTheRulesOfCompiledMethods) {
  struct Case {
    const char* method;
    const char* args;
    const char* answer;
  };
  for (
      const Case& c : {
          Case{"Compiled.Div", "[9,3]", R"("result":[3],"error":""})"},
          Case{"Compiled.Canned", R"([1,"x"])", R"("result":[4,"four"],"error":""})"},
          Case{"Tool.Fails", "null", R"("result":[0],"error":"canned failure"})"},
          Case{"Tool.Nothing", "[]", R"("result":null,"error":""})"},
          Case{"Tool.Throws", "null", R"("result":null,"error":"handle call panicked: no answer"})"},
          Case{"Tool.Echo", R"([2.0,{"d":"qg==","t":"blob"},"t"])", R"("result":[2,"qg==","t"],"error":""})"},
          Case{"Compiled.Canned", "[1]", R"("result":null,"error":"args count mismatch: expected 2, got 1"})"},
          Case{
              "Compiled.Canned", "[1.5,1]",
              R"("result":null,"error":"handle call panicked: Compiled.Canned: parameter 1 is number, it wants integer"})"},
          Case{
              "Compiled.Canned", "[1,null]",
              R"("result":null,"error":"handle call panicked: Compiled.Canned: parameter 2 is null, it wants any value but null"})"},
          Case{"Tool.Echo", R"([1,"qg==","t"])",
               R"("result":null,"error":"handle call panicked: Tool.Echo: parameter 2 is text, it wants blob"})"},
          Case{"Tool.Other", "null", R"("result":null,"error":"find method: method not found: Other"})"},
          Case{"Tool.Raw", "null", R"("result":[],"error":""})"},
          Case{"Tool.Raw", R"([1.5,null,"x",{"d":"qg==","t":"blob"}])",
               R"("result":[1.5,null,"x",{"d":"qg==","t":"blob"}],"error":""})"},
      }) {
    EXPECT_EQ(answer(c.method, c.args), c.answer) << c.method << " " << c.args;
  }
  // Echo is called twice above: once with a blob, which counts, and once with plain text in its
  // place, which does not.
  EXPECT_EQ(calls_.load(), 1) << "a refused argument never reaches the handler";
}

}  // namespace
}  // namespace velmor::ipc
