/*
 * Checks that absent values differ from empty ones, and that values nested 100000 levels deep can
 * be built, compared, moved and destroyed on a small thread stack.
 */
#include <gtest/gtest.h>

#include "small_stack.hpp"

#include <thread>

#include "velmor/ipc/value.hpp"

namespace velmor::ipc {
namespace {

TEST(ValueTest, AbsentStatesDifferFromEmpty) {
  EXPECT_NE(Value::AbsentBytes(), Value(Bytes{}));
  EXPECT_NE(Value::AbsentList(), Value(Value::List{}));
  EXPECT_NE(Value::AbsentObject(), Value(Value::Object{}));
  EXPECT_NE(Value(), Value::AbsentList());
  EXPECT_EQ(Value(3).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(3.0).kind(), Value::Kind::Double);
}

// Builds inside out: nestedList(3) goes from [] to [[],1] to [[[],1],2].
Value nestedList(int depth) {
  Value v = Value::List{};
  for (int i = 1; i < depth; ++i) {
    Value::List outer;
    // Moving keeps each step cheap; a copy would duplicate the whole nest built so far.
    outer.push_back(std::move(v));
    outer.push_back(Value(i));
    v = std::move(outer);
  }
  return v;
}

using test_support::runOnSmallStack;

TEST(ValueTest, DeepValueIsDestroyedOnSmallStack) {
  runOnSmallStack([](void*) -> void* {
    for (int round = 0; round < 3; ++round) {
      Value deep = nestedList(100000);
      EXPECT_TRUE(deep == nestedList(100000));
      EXPECT_FALSE(deep == nestedList(99999));
      Value::Object object;
      object.emplace("k", std::move(deep));
      // The nest now hangs below an object, so destruction at the end of the round crosses both
      // container kinds.
      Value outer = std::move(object);
    }
    return nullptr;
  });
}

}  // namespace
}  // namespace velmor::ipc
