/*
 * Checks that a store refuses a second value of a type yet still takes one of another type.
 */
#include "apps/desktop/shell/framework/framework.h"

#include <gtest/gtest.h>

namespace desktop::framework {
namespace {

struct Counter {
  int n;
};

TEST(StateStore, KeepsTheFirstValueOfEachType) {
  StateStore store;
  EXPECT_EQ(store.Get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(store.Manage(first));
  EXPECT_FALSE(store.Manage(std::make_shared<Counter>(Counter{2})));
  // Comparing pointers shows that the store shares the caller's object instead of copying it.
  EXPECT_EQ(store.Get<Counter>(), first);
  EXPECT_TRUE(store.Manage(std::make_shared<int>(7)));
  EXPECT_EQ(*store.Get<int>(), 7);
  EXPECT_EQ(store.Get<Counter>()->n, 1);
}

}  // namespace
}  // namespace desktop::framework
