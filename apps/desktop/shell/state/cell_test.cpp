#include "apps/desktop/shell/state/cell.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(Cell, HoldersChangeTheValueOneAtATime) {
  Cell<int> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto g = cell.Lock();
        ASSERT_TRUE(g);
        **g += 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**cell.Lock(), 8000);
  EXPECT_FALSE(cell.Poisoned());
}

TEST(Cell, AHolderLeftByAnExceptionPoisonsTheCellForGood) {
  Cell<std::string> cell("before");
  try {
    auto g = cell.Lock();
    ASSERT_TRUE(g);
    **g = "half-written";
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell.Poisoned());
  for (int i = 0; i < 2; ++i) {
    auto g = cell.Lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "poisoned lock: another task failed inside");
  }
}

// A guard taken and released while an exception is already on its way out
// of an unrelated scope (in a destructor that unwinding runs) has not failed.
TEST(Cell, AGuardUsedDuringUnwindingDoesNotPoison) {
  Cell<int> cell(0);
  struct TouchOnExit {
    Cell<int>& cell;
    ~TouchOnExit() {
      auto g = cell.Lock();
      if (g) **g = 1;
    }
  };
  try {
    TouchOnExit touch{cell};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.Poisoned());
  EXPECT_EQ(**cell.Lock(), 1);
}

}  // namespace
}  // namespace desktop
