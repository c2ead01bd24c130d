/*
 * Checks the lifetime of held answers: the first test follows ids through Take, the second through
 * Drop and KeepOnly, and both end by checking that nothing is left in the map.
 */
#include "apps/desktop/shell/gtk/held_answers.h"

#include <gtest/gtest.h>

namespace desktop::gtk {
namespace {

TEST(HeldAnswers, AnAnswerIsTakenOnceByThePageItIsHeldFor) {
  HeldAnswers held;
  auto a = held.Hold("answer a", 1);
  auto b = held.Hold("answer b", 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(held.Take(*b, 1), "answer b");
  EXPECT_EQ(held.Take(*b, 1), std::nullopt);
  // An id that was never handed out is an ordinary miss, not an error.
  EXPECT_EQ(held.Take("", 1), std::nullopt);
  // A later page's asking gets nothing, and the answer is gone for its own.
  EXPECT_EQ(held.Take(*a, 2), std::nullopt);
  EXPECT_EQ(held.Take(*a, 1), std::nullopt);
  EXPECT_TRUE(held.Empty());
}

TEST(HeldAnswers, DroppedAndGonePagesAnswersAreLetGo) {
  HeldAnswers held;
  auto old_page = held.Hold("old", 1);
  auto dropped = held.Hold("dropped", 2);
  auto kept = held.Hold("kept", 2);
  ASSERT_TRUE(old_page && dropped && kept);
  EXPECT_TRUE(held.Drop(*dropped));
  EXPECT_FALSE(held.Drop(*dropped));
  EXPECT_TRUE(held.KeepOnly(2));
  // Only the page 2 answer is left by now, so the same call has nothing to remove.
  EXPECT_FALSE(held.KeepOnly(2));
  EXPECT_EQ(held.Take(*old_page, 1), std::nullopt);
  EXPECT_EQ(held.Take(*dropped, 2), std::nullopt);
  EXPECT_EQ(held.Take(*kept, 2), "kept");
  EXPECT_TRUE(held.Empty());
}

}  // namespace
}  // namespace desktop::gtk
