#include "pkg/timeutil/timeutil.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvane::timeutil {
namespace {

TEST(Timeutil, FormatsWithFractionAndOffset) {
  const int64_t base = 1759902617LL * 1'000'000'000;  // 2025-10-08T05:50:17Z
  struct Case { Time t; const char* nano; const char* secs; } cases[] = {
      {{base, 0}, "2025-10-08T05:50:17Z", "2025-10-08T05:50:17Z"},
      {{base + 500'000'000, 0}, "2025-10-08T05:50:17.5Z", "2025-10-08T05:50:17Z"},
      {{base + 1, 7200}, "2025-10-08T07:50:17.000000001+02:00", "2025-10-08T07:50:17+02:00"},
      {{base, -(5 * 3600 + 30 * 60)}, "2025-10-08T00:20:17-05:30", "2025-10-08T00:20:17-05:30"},
      {{-1'000'000'000, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
  }
}

TEST(Timeutil, LocalUsesTheZonesOffset) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(InLocal(0).offset_seconds, 9 * 3600);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(InLocal(0).offset_seconds, 0);
}

}  // namespace
}  // namespace orvane::timeutil
