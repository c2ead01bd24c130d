/*
 * Checks the RFC 3339 formatter and parser against fixed instants, and the local offset against
 * named time zones. Formatting and parsing use the same base instant, and each text that parses is
 * also formatted and parsed again.
 */
#include "pkg/timeutil/timeutil.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace orvane::timeutil {
namespace {

TEST(Timeutil, FormatsWithFractionAndOffset) {
  const int64_t base = 1759902617LL * 1'000'000'000;  // 2025-10-08T05:50:17Z
  // The third case puts 1 ns at +02:00, so all nine digits must appear and the hour moves from 05
  // to 07. The last lies before 1970, where rounding towards zero would go wrong.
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

TEST(Timeutil, ParseKeepsFractionAndOffset) {
  const int64_t base = 1759902617LL * 1'000'000'000;
  // The rejected texts each break one rule: no zone, 30 February, hour 24, a dot without digits,
  // an offset without its colon, a blank in place of "T".
  struct Case { const char* in; std::optional<Time> want; } cases[] = {
      {"2025-10-08T05:50:17Z", Time{base, 0}},
      {"2025-10-08T07:50:17.000000001+02:00", Time{base + 1, 7200}},
      {"2025-10-08T00:20:17.5-05:30", Time{base + 500'000'000, -(5 * 3600 + 30 * 60)}},
      {"2025-10-08t05:50:17z", Time{base, 0}},
      {"2025-10-08T05:50:17", std::nullopt},
      {"2025-02-30T05:50:17Z", std::nullopt},
      {"2025-10-08T24:00:00Z", std::nullopt},
      {"2025-10-08T05:50:17.Z", std::nullopt},
      {"2025-10-08T05:50:17+0200", std::nullopt},
      {"2025-10-08 05:50:17Z", std::nullopt},
      {"", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // beyond what the type holds
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Must stop the test on a mismatch, because c.want is dereferenced below whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->unix_nanos, c.want->unix_nanos) << c.in;
      EXPECT_EQ(got->offset_seconds, c.want->offset_seconds) << c.in;
      EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*got))->unix_nanos, got->unix_nanos);
    }
  }
}

TEST(Timeutil, LocalUsesTheZonesOffset) {
  // localtime_r need not reread TZ, so tzset follows each change of the variable.
  testutil::ScopedEnv tz("TZ", "Asia/Tokyo");
  ::tzset();
  EXPECT_EQ(InLocal(0).offset_seconds, 9 * 3600);
  tz.Set("America/Los_Angeles");
  ::tzset();
  // The epoch falls in winter, so standard time applies: -8 hours, not the -7 of summer.
  EXPECT_EQ(InLocal(0).offset_seconds, -8 * 3600);
  tz.Set("UTC");
  ::tzset();
  EXPECT_EQ(InLocal(0).offset_seconds, 0);
}

}  // namespace
}  // namespace orvane::timeutil
