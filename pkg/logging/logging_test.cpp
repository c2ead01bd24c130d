/*
 * Compares whole formatted lines with expected text, using fixed times so that the clock plays no
 * part.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

namespace orvane::logging {
namespace {

TEST(Logging, LineHasLevelFieldsTimeAndMessageInOrder) {
  // This instant is 05:50:17 UTC; the 3600-second offset shows it as 06:50:17+01:00, and the 400
  // ms are dropped.
  const timeutil::Time at{1759902617LL * 1'000'000'000 + 400'000'000, 3600};
  EXPECT_EQ(FormatLine(Level::kInfo, "Config change detected, re-scanning...", {{"file", "/h/a&b.json"}}, at),
            R"({"level":"info","file":"/h/a\u0026b.json","time":"2025-10-08T06:50:17+01:00","message":"Config change detected, re-scanning..."})");
  // 1500 microseconds become 1.5, as durations are logged in milliseconds.
  EXPECT_EQ(FormatLine(Level::kDebug, "m",
                       {{"wait", std::chrono::microseconds(1500)}, {"n", 3}, {"ok", true},
                        Field(errors::Error("boom"))},
                       {0, 0}),
            R"({"level":"debug","wait":1.5,"n":3,"ok":true,"error":"boom","time":"1970-01-01T00:00:00Z","message":"m"})");
  EXPECT_EQ(FormatLine(Level::kWarn, "w", {{"expires_at", timeutil::Time{0, 0}}}, {0, 0}),
            R"({"level":"warn","expires_at":"1970-01-01T00:00:00Z","time":"1970-01-01T00:00:00Z","message":"w"})");
}

}  // namespace
}  // namespace orvane::logging
